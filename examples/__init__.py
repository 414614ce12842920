"""The example study: a Luo-Rudy 1991 population (examples.population), its
calibration fit (examples.fit) and the recordings' helpers
(examples.recordings).  Run from the top of the checkout with the package on
the path, e.g. `PYTHONPATH=python /usr/bin/python3 -m examples.population.run_population`."""
