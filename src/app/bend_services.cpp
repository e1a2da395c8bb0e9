// Bender dies, and the bend-mode change of a solid,
// which picks a stored die when a solid goes to the mandrel bender without
// one.

#include <string>

#include "app/app_stores.h"
#include "app/shop_config_services.h"
#include "app/shop_services.h"
#include "base/ascii.h"
#include "base/text_space.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"
#include "vexoapi/records_bend.h"
#include "vexoapi/records_bender_die.h"
#include "vexoapi/records_session.h"

namespace spindrake::app {

namespace {

// Shared by the die library calls and the bend-mode change, so one error class covers each case
// where stores_.ShopConfig() yields no store.
base::Error notConfigured() { return base::Error(ErrShopConfigNotConfigured); }

// Exact, case-sensitive comparison. The caller trims and lower-cases the value first, so the word
// lists have to be written in lower case.
bool isOneOf(const std::string& v, std::initializer_list<std::string_view> words) {
  for (auto w : words) {
    if (v == w) {
      return true;
    }
  }
  return false;
}

// The die choice "CAD Nominal (No Stretch)" of the bend controls: no die
// at all (the engine bends to the CAD radius), sent as a blank die id.
constexpr std::string_view kNominalDieChoice = "nominal";

}  // namespace

// Tries three choices in order: the solid with the trimmed id, then the first that is a bent tube
// or has a mandrel card, then the first solid of the list. An id that matches nothing is not an
// error; it falls through to the later choices. The result points into detail, which must outlive
// it, and is null only when there is no detail or it holds no solids.
const vexoapi::SolidDetail* resolveBendTargetSolid(const vexoapi::SessionDetailResponse* detail,
                                                   std::string_view solidID) {
  if (detail == nullptr || !detail->Solids || detail->Solids->empty()) {
    return nullptr;
  }
  const auto& solids = *detail->Solids;
  if (const std::string_view id = base::TrimSpace(solidID); !id.empty()) {
    for (const auto& s : solids) {
      if (s.ID == id) {
        return &s;
      }
    }
  }
  for (const auto& s : solids) {
    if (s.Stock.IsBentTube || s.Stock.MandrelLRACard.has_value()) {
      return &s;
    }
  }
  return &solids.front();
}

// The profile decides which dimensions count. " Tube " with an outer diameter of 50.8 gives
// {50.8}; "rect" with 50 by 25 gives {50, 25}, X before Y. A missing, zero or negative dimension
// is left out, and an unlisted profile gives an empty list.
std::vector<double> extractStockSizesForDieMatch(const vexoapi::StockDetail& stock) {
  const std::string profile = base::ToLowerASCII(base::TrimSpace(stock.Profile));
  std::vector<double> sizes;
  auto positive = [](const std::optional<double>& v) { return v.has_value() && *v > 0; };
  if (isOneOf(profile, {"hsso", "pipe", "tube", "hss-o", "round", "hss_round", "profile_hss_round"})) {
    if (positive(stock.OuterDiameter)) {
      sizes.push_back(*stock.OuterDiameter);
    }
  } else if (isOneOf(profile, {"hss", "rect", "square", "rectangular", "hss_rect", "profile_hss_rect"})) {
    if (positive(stock.OuterDiameterX)) {
      sizes.push_back(*stock.OuterDiameterX);
    }
    if (positive(stock.OuterDiameterY)) {
      sizes.push_back(*stock.OuterDiameterY);
    }
  }
  return sizes;
}

base::Result<vexoapi::BenderDieListResponse> BendServices::ListBenderDies() {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(notConfigured());
  }
  auto dies = store->ListBenderDies();
  if (!dies) {
    return base::Fail(dies.error());
  }
  vexoapi::BenderDieListResponse out;
  out.Dies = std::move(*dies);
  return out;
}

base::Result<vexoapi::BenderDieSingleResponse> BendServices::CreateBenderDie(
    const vexoapi::BenderDieUpsertRequest& fields) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(notConfigured());
  }
  auto die = store->CreateBenderDie(fields);
  if (!die) {
    return base::Fail(die.error());
  }
  return vexoapi::BenderDieSingleResponse{std::move(*die)};
}

base::Result<vexoapi::BenderDieSingleResponse> BendServices::UpdateBenderDie(
    std::string_view id, const vexoapi::BenderDieUpsertRequest& fields) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(notConfigured());
  }
  auto die = store->UpdateBenderDie(id, fields);
  if (!die) {
    return base::Fail(die.error());
  }
  return vexoapi::BenderDieSingleResponse{std::move(*die)};
}

base::Result<vexoapi::BenderDieDeleteResponse> BendServices::DeleteBenderDie(std::string_view id) {
  auto store = stores_.ShopConfig();
  if (!store) {
    return base::Fail(notConfigured());
  }
  if (auto st = store->DeleteBenderDie(id); !st) {
    return base::Fail(st.error());
  }
  return vexoapi::BenderDieDeleteResponse{true};
}

// A die already in req.BenderDie is sent on untouched. Otherwise the trimmed DieID decides: the
// nominal choice, a library die by id, or, when blank and the mode is mandrel_bender, a match on
// the solid's stock. The request is taken by value, so filling it in does not change the caller's
// copy.
base::Result<vexoapi::SessionDetailResponse> BendServices::UpdateBendMode(const base::Ctx& ctx,
                                                                      const vexoapi::VexoClient* client,
                                                                      const std::string& sessionID,
                                                                      vexoapi::BendModeUpdateRequest req) {
  auto c = stores_.resolveClient(client);
  if (!c) {
    return base::Fail(c.error());
  }
  if (!req.BenderDie) {
    const std::string dieID = base::TrimmedCopy(req.DieID.value_or(""));
    // Tested before the library lookup, so the word is never looked up as a stored die's id.
    if (dieID == kNominalDieChoice) {
      // No library die and no matching: the engine bends to the CAD radius.
      req.DieID = "";
    } else if (!dieID.empty()) {
      // The store is needed only for a named die or a match; other bend-mode changes go through
      // without a shop configuration. A die that cannot be read ends the call before the engine is
      // asked to change anything.
      auto store = stores_.ShopConfig();
      if (!store) {
        return base::Fail(notConfigured());
      }
      auto die = store->GetBenderDie(dieID);
      if (!die) {
        return base::Fail(die.error());
      }
      // The id is copied before the record is moved, because the moved-from record no longer has a
      // dependable ID.
      req.DieID = die->ID;
      req.BenderDie = std::move(*die);
    } else if (base::TrimmedCopy(req.BendMode.value_or("")) == "mandrel_bender") {
      auto store = stores_.ShopConfig();
      if (!store) {
        return base::Fail(notConfigured());
      }
      auto detail = (*c)->getProcessDetail(ctx, sessionID, true);
      if (!detail) {
        return base::Fail(base::Wrapf(detail.error(), "fetch process detail for mandrel die matching: {}"));
      }
      // The solid points into detail, which stays alive through the matching. When the session has
      // no solids, the request goes out without a die.
      if (const vexoapi::SolidDetail* solid = resolveBendTargetSolid(&*detail, req.SolidID.value_or(""))) {
        std::optional<double> radius;
        // The first positive radius stands for the whole tube: segments with 0, 76.2 and 50 give
        // 76.2. Without one, radius stays empty and the match runs on profile and sizes.
        for (const auto& seg : solid->Stock.BendSegments) {
          if (seg.BendRadius > 0) {
            radius = seg.BendRadius;
            break;
          }
        }
        auto die = store->BestMatchingDie(solid->Stock.Profile, extractStockSizesForDieMatch(solid->Stock), radius);
        if (!die) {
          return base::Fail(die.error());
        }
        // Finding no match is not a failure, unlike an error from the store: the request is then
        // sent with no die filled in.
        if (*die) {
          req.DieID = (*die)->ID;
          req.BenderDie = std::move(**die);
        }
      }
    }
  }
  return (*c)->UpdateBendMode(ctx, sessionID, req);
}

}  // namespace spindrake::app
