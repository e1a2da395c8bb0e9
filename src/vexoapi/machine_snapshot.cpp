/*
 * Converts machine profiles to the engine's protobuf message and its JSON, and looks profiles up
 * in a built-in catalogue. Conversion first copies the advanced settings value by value into a
 * protobuf Struct, and only when that fails goes through JSON text and tries again. Lookups go
 * through ActiveCatalog, which picks the embedded catalogue or one set by a test; the catalogue
 * decodes itself on the first Load and keeps that outcome. Default then hands out copies, so
 * callers never hold a reference into the shared list.
 */
#include "vexoapi/machine_snapshot.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "assets/assets.h"
#include "base/gofmt.h"
#include "base/text_space.h"
#include "base/utf8.h"
#include "spindrake/v1/machine.pb.h"
#include "vexoapi/protojson.h"

namespace spindrake::vexoapi {

namespace {

namespace gpb = google::protobuf;

// Protobuf string fields must hold valid UTF-8, so bad text is refused here, which is what sends
// ToProto to its second attempt.
base::Status CheckText(const std::string& s) {
  if (!base::ValidUTF8(s)) {
    return base::Fail(base::Errorf("invalid UTF-8 in string: {}", base::Quote(s)));
  }
  return {};
}

base::Status ToValue(const base::Json& v, gpb::Value* out);

// Stops at the first value that fails and leaves the entries written so far in out, so a caller
// who retries must clear it first.
base::Status ToStruct(const base::Json& obj, gpb::Struct* out) {
  auto& fields = *out->mutable_fields();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (auto s = CheckText(it.key()); !s) {
      return s;
    }
    if (auto s = ToValue(it.value(), &fields[it.key()]); !s) {
      return s;
    }
  }
  return {};
}

// Recursive together with ToStruct, one level of nesting per call. Each successful branch sets a
// kind, because a Value with none set has no JSON form.
base::Status ToValue(const base::Json& v, gpb::Value* out) {
  switch (v.type()) {
    case base::Json::value_t::null:
      out->set_null_value(gpb::NULL_VALUE);
      return {};
    case base::Json::value_t::boolean:
      out->set_bool_value(v.get<bool>());
      return {};
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned:
    case base::Json::value_t::number_float: {
      // A protobuf Value knows only doubles, so integers beyond 2^53 may be rounded:
      // 9007199254740993 becomes 9007199254740992.
      double d = v.get<double>();
      if (!std::isfinite(d)) {
        return base::Fail(base::Errorf("invalid number: {}", d));
      }
      out->set_number_value(d);
      return {};
    }
    case base::Json::value_t::string:
      if (auto s = CheckText(v.get_ref<const std::string&>()); !s) {
        return s;
      }
      out->set_string_value(v.get<std::string>());
      return {};
    case base::Json::value_t::array: {
      // Taken before the loop so that an empty array still becomes an empty list and not a Value
      // without a kind.
      auto* list = out->mutable_list_value();
      for (const base::Json& e : v) {
        if (auto s = ToValue(e, list->add_values()); !s) {
          return s;
        }
      }
      return {};
    }
    case base::Json::value_t::object:
      return ToStruct(v, out->mutable_struct_value());
    default:
      return base::Fail(base::Errorf("invalid type: {}", v.type_name()));
  }
}

base::Status AdvancedToStruct(const std::map<std::string, base::Json>& advanced, gpb::Struct* out) {
  base::Json obj = base::Json::object();
  for (const auto& [k, v] : advanced) {
    obj[k] = v;
  }
  return ToStruct(obj, out);
}

base::Error ConvertError(const base::Error& cause) {
  return base::Wrapf(cause, "convert machine advanced settings to google.protobuf.Struct: {}");
}

// Built on first use; the language makes the initialisation of a function's static variable
// thread-safe.
const BuiltInMachinesCatalog& EmbeddedCatalog() {
  static const BuiltInMachinesCatalog catalog([] {
    auto bytes = assets::EmbeddedData().ReadFile("data/builtin_machines.json");
    if (!bytes) {
      // Only a broken build gets here: the file is packed with the program.
      std::fprintf(stderr, "%s\n", bytes.error().message().c_str());
      std::abort();
    }
    return std::move(*bytes);
  }());
  return catalog;
}

// Null means that the embedded catalogue is in use. The pointer does not own its target; the test
// scope object does.
std::atomic<const BuiltInMachinesCatalog*> g_test_catalog{nullptr};

const BuiltInMachinesCatalog& ActiveCatalog() {
  const BuiltInMachinesCatalog* c = g_test_catalog.load(std::memory_order_acquire);
  return c != nullptr ? *c : EmbeddedCatalog();
}

}  // namespace

base::Result<spindrake::v1::MachineConfigSnapshot> ToProto(const MachineConfig& cfg) {
  static const std::map<std::string, base::Json> kNoSettings;
  const auto& advanced = cfg.Advanced ? *cfg.Advanced : kNoSettings;

  gpb::Struct st;
  if (auto first = AdvancedToStruct(advanced, &st); !first) {
    // Normalise through JSON (invalid text becomes U+FFFD) and try again.
    auto text = MarshalJSON(advanced);
    if (!text) {
      return base::Fail(ConvertError(first.error()));
    }
    auto parsed = codec::ParseDocument(*text, false);
    if (!parsed || !(parsed->is_object() || parsed->is_null())) {
      return base::Fail(ConvertError(first.error()));
    }
    // The failed first attempt may have left some entries behind, which would otherwise mix with
    // the normalised ones.
    st.Clear();
    if (parsed->is_object()) {
      if (auto second = ToStruct(*parsed, &st); !second) {
        return base::Fail(ConvertError(second.error()));
      }
    }
  }

  spindrake::v1::MachineConfigSnapshot msg;
  msg.set_id(cfg.ID);
  msg.set_name(cfg.Name);
  msg.set_description(cfg.Description);
  msg.set_is_default(cfg.IsDefault);
  *msg.mutable_advanced() = std::move(st);
  // Tests presence, not content: a user id that is present but empty is still set, while the three
  // verification texts below are left unset when empty.
  if (cfg.UserID) {
    msg.set_user_id(*cfg.UserID);
  }
  if (!cfg.VerificationStatus.empty()) {
    msg.set_verification_status(cfg.VerificationStatus);
  }
  if (!cfg.VerificationBadgeLabel.empty()) {
    msg.set_verification_badge_label(cfg.VerificationBadgeLabel);
  }
  if (!cfg.VerificationProgramSummary.empty()) {
    msg.set_verification_program_summary(cfg.VerificationProgramSummary);
  }
  return msg;
}

// The null test has to come before ToProto, which takes a reference.
base::Result<std::string> MarshalMachineConfigSnapshotProtoJSON(const MachineConfig* cfg) {
  if (cfg == nullptr) {
    return base::Fail("cannot marshal nil MachineConfig");
  }
  auto msg = ToProto(*cfg);
  if (!msg) {
    return base::Fail(msg.error());
  }
  return MarshalProtoJSON(&*msg);
}

// Records own their maps by value, so a plain copy is already deep: a
// caller's change to the copy can never reach the catalogue it came from.
MachineConfig cloneMachineConfig(const MachineConfig& cfg) {
  MachineConfig out = cfg;
  if (!out.Advanced) {
    out.Advanced.emplace();
  }
  return out;
}

const base::Result<std::vector<MachineConfig>>& BuiltInMachinesCatalog::Load() const {
  // A failed decode is kept as well: later calls return the same error without trying again. The
  // returned reference lives as long as the catalogue.
  std::call_once(once_, [this] {
    std::vector<MachineConfig> list;
    if (auto s = UnmarshalJSON(bytes_, list); !s) {
      result_ = base::Fail(base::Wrapf(s.error(), "decode embedded builtin_machines.json: {}"));
      return;
    }
    // Treating an empty list as an error is what lets Default call front() without a test of its
    // own.
    if (list.empty()) {
      result_ = base::Fail("embedded builtin_machines.json is empty");
      return;
    }
    result_ = std::move(list);
  });
  return result_;
}

base::Result<MachineConfig> BuiltInMachinesCatalog::Default(std::string_view id) const {
  const auto& catalog = Load();
  if (!catalog) {
    return base::Fail(catalog.error());
  }
  const std::vector<MachineConfig>& list = *catalog;
  const std::string_view want = base::TrimSpace(id);
  // A blank id skips the search, so it cannot match an entry whose own ID is empty. An unknown id
  // is no error and falls through to the defaults.
  if (!want.empty()) {
    for (const MachineConfig& m : list) {
      if (m.ID == want) {
        return cloneMachineConfig(m);
      }
    }
  }
  // List order decides: an entry with the default ID that stands before one marked IsDefault wins.
  for (const MachineConfig& m : list) {
    if (m.IsDefault || m.ID == kDefaultBuiltInMachineID) {
      return cloneMachineConfig(m);
    }
  }
  return cloneMachineConfig(list.front());
}

const base::Result<std::vector<MachineConfig>>& loadBuiltInMachinesCatalog() { return ActiveCatalog().Load(); }

base::Result<MachineConfig> DefaultBuiltInMachineConfig(std::string_view id) { return ActiveCatalog().Default(id); }

// catalog_ is declared before previous_, so it is fully built before its address is published.
ScopedBuiltInMachinesCatalogForTest::ScopedBuiltInMachinesCatalogForTest(std::string bytes)
    : catalog_(std::move(bytes)), previous_(g_test_catalog.exchange(&catalog_, std::memory_order_acq_rel)) {}

// Scopes must end in the reverse order of their creation, since each puts back the pointer it
// found.
ScopedBuiltInMachinesCatalogForTest::~ScopedBuiltInMachinesCatalogForTest() {
  g_test_catalog.store(previous_, std::memory_order_release);
}

}  // namespace spindrake::vexoapi
