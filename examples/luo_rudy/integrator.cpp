/*
 * Ties each solver's enum value to its short name and its title in one table, searched linearly
 * both ways, and builds the integrator that the settings choose. A name missing from the table
 * gives an empty optional, an enum value missing from it "?".
 */
#include "integrator.h"

namespace lr91 {

namespace {
struct MethodRow {
  Method method;
  const char* name;
  const char* title;
};
constexpr MethodRow kMethods[] = {
    {Method::cvode, "cvode", "CVODE BDF, dense"},
    {Method::ndf, "ndf", "NDF orders 1-5, dense"},
};
}  // namespace

const char* method_name(Method method) {
  for (const MethodRow& r : kMethods)
    if (r.method == method) return r.name;
  return "?";
}

const char* method_title(Method method) {
  for (const MethodRow& r : kMethods)
    if (r.method == method) return r.title;
  return "?";
}

std::optional<Method> method_named(std::string_view name) {
  for (const MethodRow& r : kMethods)
    if (name == r.name) return r.method;
  return std::nullopt;
}

std::unique_ptr<Integrator> make_integrator(const cellmodel::Model& model,
                                            const SolverSettings& settings) {
  switch (settings.method) {
    case Method::ndf: return make_ndf(model, settings);
    case Method::cvode: break;
  }
  // Also reached by a value that matches no case.
  return make_cvode(model, settings);
}

}  // namespace lr91
