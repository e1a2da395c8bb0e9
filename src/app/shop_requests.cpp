/*
 * Translates between shopconfig and the app layer's own types, so that callers can class store
 * errors and read advanced machine settings without knowing the shopconfig types behind them. No
 * state is kept, and no call depends on another.
 */
#include "app/shop_requests.h"

#include "shopconfig/machine_form.h"
#include "shopconfig/machines.h"
#include "shopconfig/store.h"

namespace spindrake::app {

bool IsShopError(const base::Error& err, ShopErrorClass cls) {
  switch (cls) {
    case ShopErrorClass::Validation:
      return err.Is(shopconfig::ErrValidation);
    case ShopErrorClass::NotFound:
      return err.Is(shopconfig::ErrNotFound);
    case ShopErrorClass::BuiltInMachineProfile:
      return err.Is(shopconfig::ErrBuiltInMachineProfile);
    case ShopErrorClass::BuiltInPostProcessor:
      return err.Is(shopconfig::ErrBuiltInPostProcessor);
    case ShopErrorClass::PostProcessorExists:
      return err.Is(shopconfig::ErrPostProcessorExists);
  }
  // Reached only for a cls value outside the enumerators; having no default case lets compilers
  // warn when a new class has no branch.
  return false;
}

std::optional<MachineProblems> AsMachineValidationError(const base::Error& err) {
  const auto* v = base::As<shopconfig::MachineValidationError>(err);
  if (v == nullptr) {
    return std::nullopt;
  }
  return MachineProblems{v->Text(), v->ValidationErrors};
}

base::Json ParseMachineFormAdvanced(const base::FormValues& form, const ErrorFunc& sink) {
  return shopconfig::parseMachineFormAdvancedWithDiag(form, sink);
}

base::Json NormalizeMachineAdvanced(const base::Json& advanced) { return shopconfig::normalizeAdvancedMap(advanced); }

}  // namespace spindrake::app
