"""What a population tells: which parameter moves which term, and how much.

- regress: log-log regression of terms on parameters, with confidence
  intervals and R² per term (the regression method of population studies);
- pls_coefficients and inverse: partial least squares for correlated terms,
  and the prediction of parameters from terms with its cross-validated error;
- outcome_models: logistic regression of outcome classes on the parameters;
- sobol, design, indices: variance-based first-order and total indices from
  a Saltelli design, with bootstrap intervals;
- cost_terms.analysis.figures: the heat map and the Sobol bar chart.

These need statsmodels, scikit-learn and OpenTURNS (Debian's
python3-statsmodels, python3-sklearn, python3-openturns), imported when used.
"""
from .latent import Inverse, inverse, pls_coefficients
from .outcomes import OutcomeModel, outcome_models
from .regression import LONG_COLUMNS, Regression, regress
from .global_sensitivity import ESTIMATORS, SobolIndices, design, indices, sobol

__all__ = ["ESTIMATORS", "Inverse", "LONG_COLUMNS", "OutcomeModel", "Regression",
           "SobolIndices", "design", "indices", "inverse", "outcome_models",
           "pls_coefficients", "regress", "sobol"]
