/*
 * Runs the rate store against a real directory: what it writes and reads back, which card it
 * picks, and how it keeps a logo file beside its JSON document. The fixture gives each test its
 * own temporary root and Open builds a store on it; opening another one reads the disk again,
 * which shows whether memory and file agree. Some tests write or move the document directly to set
 * up damaged or blocked states. Others cover refused input, independent copies and use from
 * several threads.
 */
#include "shopsuite/shop_rates.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "../shoppdf/fixtures.h"
#include "base/files.h"
#include "shoppdf/image_header.h"
#include "shoppdf/logo_image.h"
#include "shopsuite/shop_rates_json.h"

namespace spindrake::shopsuite {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kPNGSignature("\x89PNG\r\n\x1a\n", 8);
const std::string kPNG = shoppdf::testing::SolidPNG(8, 4, {10, 20, 30});
// Differs from kPNG in size and colour, so overwriting a logo with one of the same type shows in
// the bytes.
const std::string kOtherPNG = shoppdf::testing::SolidPNG(6, 6, {90, 20, 30});
const std::string kJPEG = shoppdf::testing::SolidJPEG(8, 4, {10, 20, 30});

class ShopRatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the generated name over the X characters, so it needs a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/shop-rates-XXXXXX";
    root_ = mkdtemp(tmpl);
    dir_ = root_ / "data" / "rates";  // missing until the first write
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // The path is padded with blanks and a newline, so the tests also rely on the store trimming it.
  // A load error comes back beside the store, not instead of it, and goes to callers that pass
  // err.
  std::unique_ptr<ShopRateStore> Open(std::optional<base::Error>* err = nullptr) {
    auto [store, loadErr] = NewShopRateStore("  " + dir_.string() + "\n");
    if (err != nullptr) {
      *err = loadErr;
    }
    // A name from a structured binding is not moved by a plain return, and a unique_ptr cannot be
    // copied.
    return std::move(store);
  }
  // Writes past the store, so call it before Open, which is what reads the text. The unnamed
  // stream closes at the end of its statement, so the file is complete on return.
  void WriteDoc(const std::string& text) {
    fs::create_directories(dir_);
    std::ofstream(dir_ / "shop_rates.json", std::ios::binary) << text;
  }
  std::string Doc() const { return base::ReadFile(dir_ / "shop_rates.json").value_or("<missing>"); }
  // Directory order is not specified, hence the sort. Subdirectories are listed too, and a missing
  // dir_ makes the iterator throw.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
  fs::path dir_;
};

// A star marks a default card, so one comparison covers ids, order and flags: "a", "b*" is two
// cards with the second as default.
std::vector<std::string> CardIDs(const ShopRatesStorePayload& p) {
  std::vector<std::string> ids;
  for (const auto& c : p.RateCards) {
    ids.push_back(c.ID + (c.IsDefault ? "*" : ""));
  }
  return ids;
}

ShopRateCard Card(std::string id, bool isDefault = false) {
  ShopRateCard c = BuiltInRateCards().front();
  c.ID = std::move(id);
  c.IsDefault = isDefault;
  return c;
}

TEST_F(ShopRatesTest, WrittenDocumentHasTheExactBytes) {
  auto store = Open();
  ShopRatesStorePayload p;
  ShopRateCard card = Card("shop&co", true);
  card.Name = "<Main>";
  // Absent and empty are different states: absent is written as null and has to come back absent,
  // not as an empty list.
  card.MaterialRates.reset();
  p.RateCards = {card};
  p.Letterhead = DefaultLetterhead();
  ASSERT_TRUE(store->ReplacePayload(p));

  EXPECT_EQ(Doc(), R"({
  "rate_cards": [
    {
      "id": "shop\u0026co",
      "name": "\u003cMain\u003e",
      "is_default": true,
      "currency_symbol": "$",
      "weight_unit": "kg",
      "material_rates": null,
      "default_material_price_per_kg": 2.5,
      "cost_per_pierce": 0.25,
      "machine_rate_per_hour": 120,
      "setup_rate_per_hour": 85,
      "default_setup_minutes": 15,
      "gas_rate_per_arc_hour": 18,
      "overhead_percent": 15,
      "markup_percent": 25,
      "tax_percent": 0
    }
  ],
  "letterhead": {
    "company_name": "Spindrake Fabrication",
    "address_lines": [],
    "phone": "",
    "email": "",
    "website": "",
    "default_terms": "Net 30. Prices valid for 30 days from quote date.",
    "validity_days": 30,
    "has_logo": false,
    "logo_filename": ""
  }
})");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "shop_rates.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // Nothing but the document: no temporary file is left behind.
  EXPECT_EQ(Files(), std::vector<std::string>{"shop_rates.json"});

  // A reopened store reads back what was written.
  auto again = Open();
  auto loaded = again->LoadPayload();
  EXPECT_EQ(CardIDs(loaded), std::vector<std::string>{"shop&co*"});
  EXPECT_FALSE(loaded.RateCards[0].MaterialRates.has_value());
  EXPECT_EQ(loaded.RateCards[0].MachineRatePerHour, 120);
}

TEST_F(ShopRatesTest, LoadRules) {
  // Each replace fills the first %s still left, so the id goes in first and the flag second; an id
  // must not contain %s itself.
  const std::string card = R"({"id":"%s","is_default":%s,"material_rates":[]})";
  auto cardJSON = [&](const std::string& id, bool isDefault) {
    std::string s = card;
    s.replace(s.find("%s"), 2, id);
    s.replace(s.find("%s"), 2, isDefault ? "true" : "false");
    return s;
  };
  struct Case {
    const char* name;
    std::optional<std::string> doc;  // absent: no file
    std::vector<std::string> cards;
    std::string company;
    std::int64_t validity;
    std::string error;  // start of the load error, empty for none
  };
  // A missing or undecodable document gives the built-in cards and the default letterhead, with an
  // error just for the undecodable one; an empty file counts as such. A decodable document without
  // cards gets the built-in cards but keeps its own letterhead, where absent fields read as empty
  // or 0. With cards present, the first becomes default if none is marked, while several marks are
  // left as they are.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {"rate_standard*", "rate_rush", "rate_wholesale"}, "Spindrake Fabrication", 30, ""},
      {"corrupt", "{\"rate_cards\": [", {"rate_standard*", "rate_rush", "rate_wholesale"}, "Spindrake Fabrication", 30,
       "failed to decode shop_rates.json: "},
      {"empty file", "", {"rate_standard*", "rate_rush", "rate_wholesale"}, "Spindrake Fabrication", 30,
       "failed to decode shop_rates.json: "},
      {"wrong type", R"({"rate_cards":[{"id":7}]})", {"rate_standard*", "rate_rush", "rate_wholesale"},
       "Spindrake Fabrication", 30, "failed to decode shop_rates.json: "},
      // The document's own letterhead stays, even an empty one.
      {"empty cards", R"({"rate_cards":[],"letterhead":{"company_name":"Acme"}})",
       {"rate_standard*", "rate_rush", "rate_wholesale"}, "Acme", 0, ""},
      {"null cards, no letterhead", R"({"rate_cards":null,"extra":1})",
       {"rate_standard*", "rate_rush", "rate_wholesale"}, "", 0, ""},
      {"none default", "{\"rate_cards\":[" + cardJSON("a", false) + "," + cardJSON("b", false) + "]}", {"a*", "b"},
       "", 0, ""},
      {"two defaults", "{\"rate_cards\":[" + cardJSON("a", false) + "," + cardJSON("b", true) + "," +
                           cardJSON("c", true) + "]}",
       {"a", "b*", "c*"}, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs::remove_all(dir_, ec);
    if (c.doc) {
      WriteDoc(*c.doc);
    }
    std::optional<base::Error> err;
    auto store = Open(&err);
    ASSERT_NE(store, nullptr);
    if (c.error.empty()) {
      EXPECT_FALSE(err.has_value()) << err->message();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_THAT(err->message(), StartsWith(c.error));
      EXPECT_EQ(store->LastLoadError()->message(), err->message());
    }
    const auto p = store->LoadPayload();
    EXPECT_EQ(CardIDs(p), c.cards);
    EXPECT_EQ(p.Letterhead.CompanyName, c.company);
    EXPECT_EQ(p.Letterhead.ValidityDays, c.validity);
    // Loading never writes.
    EXPECT_EQ(fs::exists(dir_ / "shop_rates.json"), c.doc.has_value());
  }
}

TEST_F(ShopRatesTest, RateCardChoice) {
  WriteDoc(R"({"rate_cards":[{"id":"a"},{"id":"b","is_default":true},{"id":"c","is_default":true}]})");
  auto store = Open();
  // An id that exists is used whatever its flag. Otherwise the first card marked default is taken,
  // here b although c is marked too.
  EXPECT_EQ(store->RateCard("c").ID, "c");
  EXPECT_EQ(store->RateCard("").ID, "b");
  EXPECT_EQ(store->RateCard("missing").ID, "b");
  EXPECT_EQ(store->RateCard("A").ID, "b");   // ids are matched exactly
  EXPECT_EQ(store->RateCard(" c").ID, "b");  // and not trimmed here

  // Replacing keeps only the first default flag.
  auto stored = store->ReplacePayload(store->LoadPayload());
  // Loading left both marks in place, so it is the replace that clears the one on c.
  ASSERT_TRUE(stored);
  EXPECT_EQ(CardIDs(*stored), (std::vector<std::string>{"a", "b*", "c"}));

  // No default at all: the first card becomes it, in the reply and on disk.
  stored = store->ReplacePayload({{Card("x"), Card("y")}, DefaultLetterhead()});
  ASSERT_TRUE(stored);
  EXPECT_EQ(CardIDs(*stored), (std::vector<std::string>{"x*", "y"}));
  // A fresh store reads the file, so this shows that the mark was written and not just returned.
  EXPECT_EQ(CardIDs(Open()->LoadPayload()), (std::vector<std::string>{"x*", "y"}));
}

TEST_F(ShopRatesTest, ReplaceRefusesNoCardsAndRecomputesLogoFields) {
  auto store = Open();
  auto refused = store->ReplacePayload({});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::Is(refused.error(), ErrNoRateCards));
  EXPECT_EQ(refused.error().message(), "at least one shop rate card must remain configured");
  // The refusal comes before the disk is touched, so not even the directory is made.
  EXPECT_FALSE(fs::exists(dir_));

  ShopRatesStorePayload p{{Card("a", true)}, DefaultLetterhead()};
  // No logo has been saved, so both fields are untrue. They follow the logo the store holds, not
  // what the caller sends, in the reply and in the file.
  p.Letterhead.HasLogo = true;
  p.Letterhead.LogoFilename = "shop_logo.png";
  auto stored = store->ReplacePayload(p);
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->Letterhead.HasLogo);
  EXPECT_EQ(stored->Letterhead.LogoFilename, "");
  EXPECT_THAT(Doc(), HasSubstr("\"has_logo\": false"));

  // With a logo in place, a replace keeps naming it whatever the caller sends.
  ASSERT_TRUE(store->SaveLogo(kPNG));
  p.Letterhead.HasLogo = false;
  p.Letterhead.LogoFilename = "../../etc/passwd";
  p.Letterhead.CompanyName = "Renamed";
  stored = store->ReplacePayload(p);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->Letterhead.HasLogo);
  EXPECT_EQ(stored->Letterhead.LogoFilename, "shop_logo.png");
  EXPECT_EQ(stored->Letterhead.CompanyName, "Renamed");
}

TEST_F(ShopRatesTest, LogoRules) {
  auto store = Open();
  // Padded to exactly the limit, so one picture serves both sides: as it is it must be accepted,
  // and with one byte more refused.
  const std::string atLimit = shoppdf::testing::PaddedPNG(8, 4, {10, 20, 30}, kMaxLogoBytes);
  struct Case {
    const char* name;
    std::string bytes;
    const base::ErrorClass* refusal;  // null: accepted
    const char* file;
  };
  // The order matters, since one store runs through all cases: the PNG is saved before the JPEG,
  // which then has to push it out. The last 12 bytes of a PNG are its end chunk (length, type and
  // checksum of 4 bytes each, no data), so dropping them leaves the picture data whole but the
  // file unfinished.
  const std::vector<Case> cases = {
      {"empty", "", &ErrLogoEmpty, nullptr},
      {"one byte over", atLimit + "x", &ErrLogoTooLarge, nullptr},
      {"GIF", "GIF89a\x01\x00\x01\x00", &ErrLogoInvalidFormat, nullptr},
      {"BMP", "BM\x3a\x00\x00\x00", &ErrLogoInvalidFormat, nullptr},
      {"text", "hello, logo", &ErrLogoInvalidFormat, nullptr},
      {"PNG signature cut short", kPNGSignature.substr(0, 7), &ErrLogoInvalidFormat, nullptr},
      // The picture is decoded whole: a signature alone, or data cut short, is refused.
      {"PNG signature only", kPNGSignature + "rest", &ErrLogoInvalidFormat, nullptr},
      {"PNG without its end chunk", kPNG.substr(0, kPNG.size() - 12), &ErrLogoInvalidFormat, nullptr},
      {"JPEG signature only", "\xFF\xD8\xFF", &ErrLogoInvalidFormat, nullptr},
      {"PNG at the limit", atLimit, nullptr, "shop_logo.png"},
      {"JPEG", kJPEG, nullptr, "shop_logo.jpg"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = store->GetLetterhead();
    auto saved = store->SaveLogo(c.bytes);
    if (c.refusal != nullptr) {
      ASSERT_FALSE(saved);
      EXPECT_TRUE(base::Is(saved.error(), *c.refusal)) << saved.error().message();
      EXPECT_THAT(saved.error().message(), StartsWith(c.refusal->text));
      EXPECT_EQ(store->GetLetterhead().LogoFilename, before.LogoFilename);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(saved->HasLogo);
    EXPECT_EQ(saved->LogoFilename, c.file);
    // A logo of the other type is replaced, not kept beside it.
    EXPECT_EQ(Files(), (std::vector<std::string>{c.file, "shop_rates.json"}));
    EXPECT_EQ(base::ReadFile(dir_ / c.file).value(), c.bytes);
    auto logo = store->LoadLogo();
    ASSERT_TRUE(logo);
    EXPECT_EQ(logo->bytes, c.bytes);
    EXPECT_EQ(logo->contentType, std::string(c.file).ends_with(".png") ? "image/png" : "image/jpeg");
  }
  EXPECT_EQ(ErrLogoTooLarge.text, std::string("logo exceeds maximum allowed size of 2 MB"));
  EXPECT_THAT(Doc(), HasSubstr("\"logo_filename\": \"shop_logo.jpg\""));

  auto deleted = store->DeleteLogo();
  ASSERT_TRUE(deleted);
  EXPECT_FALSE(deleted->HasLogo);
  EXPECT_EQ(Files(), std::vector<std::string>{"shop_rates.json"});
  // Having no logo is a success with no bytes, not an error.
  EXPECT_EQ(store->LoadLogo()->bytes, "");
  // Deleting again, with no file left, still succeeds and persists.
  fs::remove(dir_ / "shop_rates.json");
  ASSERT_TRUE(store->DeleteLogo());
  EXPECT_THAT(Doc(), HasSubstr("\"has_logo\": false"));
}

// A camera-sized logo is kept at what the documents draw (36 x 20 mm at
// 600 dpi), in its own format and proportions; a small one as it came.
TEST_F(ShopRatesTest, LargeLogosAreStoredScaledDown) {
  auto store = Open();
  struct Case {
    const char* name;
    std::string bytes;
    const char* file;
    const char* format;
    int width, height;
    bool kept;  // stored as it came
  };
  // 36 mm at 600 dpi is about 850 px and 20 mm about 472 px, and the side that exceeds its limit
  // by the larger factor sets the scale. So 3000 x 1000 becomes 850 x 283, and 1200 x 4800 becomes
  // 118 x 472. The last case is 850 x 300, which fits and is not touched.
  const Case cases[] = {
      {"wide PNG with transparency", shoppdf::testing::SolidPNG(3000, 1000, {200, 10, 10}, 0), "shop_logo.png", "png",
       shoppdf::kLogoMaxWidthPx, 283, false},
      {"tall JPEG", shoppdf::testing::SolidJPEG(1200, 4800, {10, 200, 10}), "shop_logo.jpg", "jpeg", 118,
       shoppdf::kLogoMaxHeightPx, false},
      {"PNG as large as drawn", shoppdf::testing::SolidPNG(850, 300, {1, 2, 3}), "shop_logo.png", "png", 850, 300, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = store->SaveLogo(c.bytes);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(saved->LogoFilename, c.file);
    auto stored = base::ReadFile(dir_ / c.file);
    ASSERT_TRUE(stored);
    auto config = shoppdf::DecodeImageConfig(*stored);
    ASSERT_TRUE(config) << config.error().message();
    EXPECT_EQ(config->format, c.format);
    EXPECT_EQ(config->width, c.width);
    EXPECT_EQ(config->height, c.height);
    EXPECT_TRUE(shoppdf::FitLogoImage(*stored)) << "the stored picture decodes";
    EXPECT_EQ(*stored == c.bytes, c.kept);
  }
}

TEST_F(ShopRatesTest, LogoFileNamesFromTheDocumentAreNotTrusted) {
  fs::create_directories(root_ / "elsewhere");
  // The file really exists, so an empty logo below means the name was refused, not that nothing
  // was found there.
  std::ofstream(root_ / "elsewhere" / "secret.png") << "secret";
  WriteDoc(R"({"rate_cards":[{"id":"a"}],"letterhead":{"has_logo":true,"logo_filename":"../elsewhere/secret.png"}})");
  auto store = Open();
  EXPECT_FALSE(store->GetLetterhead().HasLogo);
  EXPECT_EQ(store->GetLetterhead().LogoFilename, "");
  EXPECT_EQ(store->LoadLogo()->bytes, "");

  // An allowed name whose file went missing reads as no logo.
  WriteDoc(R"({"rate_cards":[{"id":"a"}],"letterhead":{"has_logo":true,"logo_filename":"shop_logo.jpg"}})");
  store = Open();
  // The flag repeats the document; opening does not clear it when the picture is missing, so
  // callers have to expect a set flag with no bytes.
  EXPECT_TRUE(store->GetLetterhead().HasLogo);
  auto logo = store->LoadLogo();
  ASSERT_TRUE(logo);
  EXPECT_EQ(logo->bytes, "");
}

TEST_F(ShopRatesTest, FailedWritesChangeNothing) {
  auto store = Open();
  ASSERT_TRUE(store->SaveLogo(kPNG));
  const std::string docBefore = Doc();
  // The document's path is taken by a directory, so every persist fails.
  fs::rename(dir_ / "shop_rates.json", root_ / "saved.json");
  // A file can be neither written at nor renamed onto a directory's path, and with something
  // inside, the directory cannot be removed as an empty one.
  fs::create_directories(dir_ / "shop_rates.json" / "inside");

  auto replaced = store->ReplacePayload({{Card("new", true)}, DefaultLetterhead()});
  ASSERT_FALSE(replaced);
  // No document was there when this store opened, so its cards are still the built-in ones. Memory
  // must not run ahead of a failed write.
  EXPECT_EQ(CardIDs(store->LoadPayload()), (std::vector<std::string>{"rate_standard*", "rate_rush", "rate_wholesale"}));

  // A new logo of the other type that cannot be recorded leaves the old one
  // in place and named.
  auto saved = store->SaveLogo(kJPEG);
  ASSERT_FALSE(saved);
  EXPECT_THAT(saved.error().message(), HasSubstr("shop_rates.json"));
  EXPECT_EQ(store->GetLetterhead().LogoFilename, "shop_logo.png");
  EXPECT_EQ(store->LoadLogo()->bytes, kPNG);
  // Same type: the old picture is not overwritten either.
  ASSERT_FALSE(store->SaveLogo(kOtherPNG));
  EXPECT_EQ(store->LoadLogo()->bytes, kPNG);

  // Unlike a failed save, a failed delete has an effect: the picture is removed although the
  // document cannot be written. The letterhead then still claims a logo, and LoadLogo answers with
  // no bytes.
  ASSERT_FALSE(store->DeleteLogo());
  EXPECT_EQ(store->LoadLogo()->bytes, "");  // the file is gone, as the failure says
  EXPECT_TRUE(store->GetLetterhead().HasLogo);

  std::vector<std::string> files = Files();
  EXPECT_EQ(files, std::vector<std::string>{"shop_rates.json"}) << "no staged logo is left";
  fs::remove_all(dir_ / "shop_rates.json");
  fs::rename(root_ / "saved.json", dir_ / "shop_rates.json");
  EXPECT_EQ(Doc(), docBefore);
}

TEST_F(ShopRatesTest, UnreadableDocumentIsKeptAsideAndItsErrorStays) {
  WriteDoc("{ \"rate_cards\": [ {\"id\": \"hand-edited\", } ] }");
  std::optional<base::Error> err;
  auto store = Open(&err);
  ASSERT_TRUE(err.has_value());

  // This first write would destroy the hand-edited text, so a copy is made before it. The second
  // write finds a document of the store's own and must not add another copy.
  ASSERT_TRUE(store->ReplacePayload({{Card("fresh", true)}, DefaultLetterhead()}));
  ASSERT_TRUE(store->ReplacePayload({{Card("fresher", true)}, DefaultLetterhead()}));
  // The last load error is not cleared by a later success.
  ASSERT_TRUE(store->LastLoadError().has_value());
  EXPECT_EQ(store->LastLoadError()->message(), err->message());

  const auto files = Files();
  ASSERT_EQ(files.size(), 2u) << "one copy only, made before the first write";
  // The plain name is a prefix of the copy's, so it sorts first. The copy's ending is not fixed,
  // so the next check stops at the dash.
  EXPECT_EQ(files[0], "shop_rates.json");
  EXPECT_THAT(files[1], StartsWith("shop_rates.json.unreadable-"));
  EXPECT_EQ(base::ReadFile(dir_ / files[1]).value(), "{ \"rate_cards\": [ {\"id\": \"hand-edited\", } ] }");
  EXPECT_THAT(Doc(), HasSubstr("\"fresher\""));
}

TEST_F(ShopRatesTest, CopiesAreIndependentAndBuiltInsFresh) {
  auto store = Open();
  auto p = store->LoadPayload();
  // If the rate list were shared with the store and not copied, this 99 would show up in the next
  // load in place of 2.40.
  p.RateCards[0].MaterialRates->at(0).PricePerKg = 99;
  p.Letterhead.AddressLines.push_back("changed");
  EXPECT_EQ(store->LoadPayload().RateCards[0].MaterialRates->at(0).PricePerKg, 2.4);
  EXPECT_TRUE(store->GetLetterhead().AddressLines.empty());

  auto cards = BuiltInRateCards();
  ASSERT_EQ(cards.size(), 3u);
  EXPECT_EQ(cards[2].Name, "Wholesale");
  EXPECT_EQ(cards[2].DefaultMaterialPricePerKg, 2.3);
  ASSERT_TRUE(cards[1].MaterialRates.has_value());
  EXPECT_EQ(cards[1].MaterialRates->size(), 5u);
  EXPECT_EQ(cards[1].MaterialRates->at(3).Material, "Copper");
  cards[0].MaterialRates->clear();
  EXPECT_EQ(BuiltInRateCards()[0].MaterialRates->size(), 5u);
}

TEST_F(ShopRatesTest, ConcurrentReadersAndWritersSeeWholePayloads) {
  auto store = Open();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while threads start. The store is shared by
    // reference, with one writer and three readers.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        if (t == 0) {
          ShopRatesStorePayload p{{Card("w" + std::to_string(i), true), Card("x")}, DefaultLetterhead()};
          ASSERT_TRUE(store->ReplacePayload(p));
        } else {
          auto p = store->LoadPayload();
          ASSERT_FALSE(p.RateCards.empty());
          // Holds whenever a reader looks: the built-in cards seen before the first write and each
          // written pair have the default in front.
          EXPECT_TRUE(p.RateCards[0].IsDefault);
          (void)store->RateCard("x");
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // The joins come first, so the last write, i = 24, is over, and both memory and disk have to
  // show it.
  EXPECT_EQ(store->RateCard("").ID, "w24");
  EXPECT_EQ(CardIDs(Open()->LoadPayload()), (std::vector<std::string>{"w24*", "x"}));
}

}  // namespace
}  // namespace spindrake::shopsuite
