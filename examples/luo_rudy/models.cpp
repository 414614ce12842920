#include "cell_model.h"

namespace cellmodel {

// Each model's own file defines its Model; adding one is one name here.
#define CELL_MODELS(X) X(lr91_model) X(ord_model)

#define DECLARE(name) extern const Model name;
CELL_MODELS(DECLARE)
#undef DECLARE

namespace {
#define ADDRESS(name) &name,
const Model* const kModels[] = {CELL_MODELS(ADDRESS)};
#undef ADDRESS
}  // namespace

int Model::variant_index(std::string_view name) const {
  for (std::size_t k = 0; k < variants.size(); ++k)
    if (variants[k] == name) return static_cast<int>(k);
  return -1;
}

std::span<const Model* const> registered_models() { return kModels; }

const Model* find_model(std::string_view key) {
  for (const Model* m : kModels)
    if (m->key == key) return m;
  return nullptr;
}

const Model& default_model() { return *kModels[0]; }

}  // namespace cellmodel
