#include <algorithm>

#include <fmt/format.h>

#include "fixture.h"
#include "sessionmeta/internal.h"

namespace spindrake::sessionmeta::testing {
namespace {

const std::string kSHA = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

class SearchTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    Store& store = Open();
    struct Seed {
      const char* id;
      const char* file;
      const char* profile;
      const char* createdAt;
      const char* lastAccess;
      Metadata meta;
      const char* sha = "";
    };
    const Seed seeds[] = {
        {"s1", "bracket_steel.step", "Round Tube", "2024-03-05T10:00:00Z", "2024-04-01T00:00:05Z",
         {{"customer", "ACME"}, {"material", "mild steel"}}, kSHA.c_str()},
        {"s2", "bracket.step", "Square Tube", "2024-03-05T11:00:00Z", "2024-04-01T00:00:04Z",
         {{"Customer", "acme"}, {"job", "42"}}},
        {"s3", "frame steel.step", "Pipe", "2024-03-06T11:00:00Z", "2024-04-01T00:00:03Z",
         {{"customer", "Globex"}, {"note", "job 42 AND (NEAR) done"}}},
        {"s4", "crème brûlée.dxf", "Flat", "2024-03-07T11:00:00Z", "2024-04-01T00:00:02Z",
         {{"customer", "ÉCOLE"}}},
        {"s5", "key\"part.step", "Pipe", "2024-03-08T11:00:00Z", "2024-04-01T00:00:01Z", {{"keyword", "x"}}},
    };
    for (const Seed& s : seeds) {
      Status st = store.UpsertSession(ctx_, SessionRecord{.ProcessID = s.id,
                                                          .FileSHA256 = s.sha,
                                                          .OriginalFilename = s.file,
                                                          .PrimaryProfile = s.profile,
                                                          .CreatedAt = s.createdAt,
                                                          .LastAccessedAt = s.lastAccess,
                                                          .Metadata = s.meta});
      ASSERT_TRUE(st) << st.error().message();
    }
    // A session without a text row still answers date and filter queries.
    auto raw = Raw();
    ASSERT_TRUE(raw.Exec("DELETE FROM sessions_fts WHERE process_id = 's2'"));
  }

  std::string Ids(std::string_view query, int limit = 0) {
    auto r = store_->Search(ctx_, query, limit);
    EXPECT_TRUE(r) << query << ": " << r.error().message();
    std::string out;
    for (const auto& rec : r.value_or(std::vector<SessionRecord>{})) {
      out += out.empty() ? "" : ",";
      out += rec.ProcessID;
    }
    return out;
  }
};

TEST_F(SearchTest, QueriesFindTheExpectedSessions) {
  struct Case {
    const char* query;
    const char* ids;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"", "s1,s2,s3,s4,s5"},
           {"   ", "s1,s2,s3,s4,s5"},
           {"bracket steel", "s1"},
           {"brack", "s1"},                            // prefix of the last token
           {"steel", "s1,s3"},                         // file name and metadata text
           {"\"job 42\"", "s3"},                       // phrase in metadata text
           {"'steel.step'", "s1,s3"},                 // "_" and "." separate tokens
           {"material = \"mild steel\"", "s1"},
           {"customer=ACME created_on=2024-03-05", "s1,s2"},  // NOCASE key and value; s2 has no text row
           {"customer=acme", "s1,s2"},
           {"customer=école", ""},                     // NOCASE folds ASCII only
           {"customer=ÉCOLE", "s4"},
           {"created-on=2024-03-05T23:30:00Z", "s3"},  // the local date (UTC+3) of that instant
           {"created_on=2024-03-05 created_on=2024-03-07", "s4"},
           {"created_on=yesterday", ""},
           {"created_on=\"\" pipe", "s3,s5"},          // an empty value adds nothing
           {kSHA.c_str(), "s1"},
           {"0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF", "s1"},
           {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdeg", ""},
           {"AND", "s3"},                              // operators are text
           {"NEAR", "s3"},
           {"(NEAR)", "s3"},
           {"job OR frame", ""},
           {"original_filename:bracket", ""},          // no column filter
           {"\"job 4", "s3"},                          // an unterminated phrase runs to the end
           {"*** ,.; !!", ""},
           {"crème", "s4"},
           {"crème\u00a0brûlée", "s4"},                // no-break space separates words
           {"brûl", "s4"},
           {"key=", "s5"},                             // key= at the end is a bare word
           {"key\"part", "s5"},                        // an embedded quote stays in one word
           {"pipe", "s3,s5"},
       }) {
    EXPECT_EQ(Ids(c.query), c.ids) << "query: " << c.query;
  }
}

TEST_F(SearchTest, LimitAndRecordFields) {
  EXPECT_EQ(Ids("", 2), "s1,s2");
  EXPECT_EQ(Ids("", -1), "s1,s2,s3,s4,s5");
  auto r = store_->Search(ctx_, "bracket", 1);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 1u);
  const SessionRecord& rec = (*r)[0];
  EXPECT_EQ(rec.FileSHA256, kSHA);
  EXPECT_EQ(rec.CreatedOn, "2024-03-05");
  EXPECT_EQ(rec.Metadata, (Metadata{{"customer", "ACME"}, {"material", "mild steel"}}));
  // The stored status (the column's default here), as the recent list reads it.
  EXPECT_EQ(rec.Status, "completed");
  EXPECT_FALSE(rec.IsSample);
}

TEST_F(SearchTest, TextRowsStayFoundAfterRewritesAndReopeningAnOlderStore) {
  // A rewrite gives the session a new text row; the old one must not linger.
  ASSERT_TRUE(store_->UpsertSession(ctx_, SessionRecord{.ProcessID = "s3",
                                                        .OriginalFilename = "gate steel.step",
                                                        .PrimaryProfile = "Pipe",
                                                        .CreatedAt = "2024-03-06T11:00:00Z",
                                                        .LastAccessedAt = "2024-04-01T00:00:06Z",
                                                        .Metadata = {{"customer", "Globex"}}}));
  EXPECT_EQ(Ids("steel"), "s3,s1");
  EXPECT_EQ(Ids("frame"), "");
  EXPECT_EQ(Ids("gate"), "s3");

  // A store from before the link between session and text rows: the link
  // is filled on open, and text rows whose rowids no longer follow the
  // sessions' order still find their own session.
  store_.reset();
  {
    auto raw = Raw();
    ASSERT_TRUE(raw.Exec("DROP INDEX idx_sessions_fts_order"));
    ASSERT_TRUE(raw.Exec("DROP INDEX idx_sessions_search_order"));
    ASSERT_TRUE(raw.Exec("ALTER TABLE sessions DROP COLUMN fts_rowid"));
    ASSERT_TRUE(raw.Exec("INSERT INTO sessions_fts (process_id, original_filename, primary_profile, created_on, "
                         "metadata_text) SELECT process_id, original_filename, primary_profile, created_on, "
                         "metadata_text FROM sessions_fts WHERE process_id = 's1'"));
    ASSERT_TRUE(raw.Exec("DELETE FROM sessions_fts WHERE rowid = (SELECT min(rowid) FROM sessions_fts "
                         "WHERE process_id = 's1')"));
  }
  Open();
  EXPECT_EQ(Ids("steel"), "s3,s1");
  EXPECT_EQ(Ids("bracket"), "s1");
  EXPECT_EQ(Ids("customer"), "s3,s1,s4");
  EXPECT_EQ(Ids("customer=acme"), "s1,s2");
}

// Text matches are read two ways by their share of all sessions: in order
// from the search order index when broad, through the rowid link when few.
// Both give every match in access order up to the limit, also when the text
// rows' rowids are spread far apart and do not follow that order.
TEST_F(StoreFixture, TextMatchesComeInAccessOrderWhateverTheirShare) {
  Store& store = Open();
  constexpr int kSessions = 64;
  struct Seeded {
    std::string id, name, customer, lastAccess;
  };
  std::vector<Seeded> seeded;
  for (int i = 0; i < kSessions; ++i) {
    std::string name = "every";
    name += i % 2 == 0 ? " half" : "";
    name += i % 8 == 0 ? " eighth" : "";
    name += i % 16 == 0 ? " rare" : "";
    name += i == 37 ? " single" : "";
    // Access order runs against the order of writing, so text rowids do not follow it.
    Seeded s{fmt::format("p{:02d}", i), name + ".step", fmt::format("c{}", i % 3),
             fmt::format("2024-05-01T00:00:{:02d}Z", (i * 37) % kSessions)};
    ASSERT_TRUE(store.UpsertSession(ctx_, SessionRecord{.ProcessID = s.id,
                                                        .OriginalFilename = s.name,
                                                        .CreatedAt = "2024-04-01T10:00:00Z",
                                                        .LastAccessedAt = s.lastAccess,
                                                        .Metadata = {{"customer", s.customer}}}));
    seeded.push_back(std::move(s));
  }
  std::sort(seeded.begin(), seeded.end(), [](const Seeded& a, const Seeded& b) { return a.lastAccess > b.lastAccess; });
  auto expect = [&](const std::string& word, const std::string& customer, int limit) {
    std::string out;
    int n = 0;
    for (const Seeded& s : seeded) {
      if (n < limit && (" " + s.name).find(" " + word) != std::string::npos &&
          (customer.empty() || s.customer == customer)) {
        out += (out.empty() ? "" : ",") + s.id;
        ++n;
      }
    }
    return out;
  };
  std::vector<std::string> statements;
  store.SetTraceForTest([&](std::string_view sql) { statements.emplace_back(sql); });
  struct Case {
    const char* word;
    const char* customer;
    bool broad;
  };
  for (bool spread : {false, true}) {
    if (spread) {
      // A text row of no session far beyond the others.
      auto raw = Raw();
      ASSERT_TRUE(raw.Exec("INSERT INTO sessions_fts (rowid, process_id, original_filename) "
                           "VALUES (4000000000, 'gone', 'every half eighth rare single')"));
    }
    for (const Case& c : std::initializer_list<Case>{{"every", "", true},
                                                     {"half", "", true},
                                                     {"eighth", "", true},
                                                     {"rare", "", false},
                                                     {"single", "", false},
                                                     {"half", "c1", true},
                                                     {"rare", "c0", false}}) {
      for (int limit : {3, 1000}) {
        std::string query = std::string(c.word) + (*c.customer ? std::string(" customer=") + c.customer : "");
        statements.clear();
        auto found = store.Search(ctx_, query, limit);
        ASSERT_TRUE(found) << found.error().message();
        std::string ids;
        for (const auto& r : *found) {
          ids += (ids.empty() ? "" : ",") + r.ProcessID;
        }
        const std::string where = query + " limit " + std::to_string(limit) + (spread ? " (spread)" : "");
        EXPECT_EQ(ids, expect(c.word, c.customer, limit)) << where;
        const bool inOrder = std::any_of(statements.begin(), statements.end(), [](const std::string& s) {
          return s.find("idx_sessions_search_order") != std::string::npos;
        });
        EXPECT_EQ(inOrder, c.broad) << where;
      }
    }
  }
  // Stopping early ends the search there.
  int seen = 0;
  ASSERT_TRUE(store.SearchEach(ctx_, "every", 1000, [&](const SessionRecord&) { return ++seen < 5; }));
  EXPECT_EQ(seen, 5);
}

TEST(SearchParse, GrammarAndTerms) {
  ParsedQuery p = parseSearchQuery("a = b  x=\"y \\\" z\" 'it\\'s' word\\ created_ON= 2024-03-05T00:00:00 =eq k= ");
  ASSERT_EQ(p.filters.size(), 2u);
  EXPECT_EQ(p.filters[0].Key, "a");
  EXPECT_EQ(p.filters[0].Value, "b");
  EXPECT_EQ(p.filters[1].Value, "y \" z");
  EXPECT_EQ(p.createdOn, "2024-03-05");
  std::vector<std::string> terms = {"\"it's\"*", "\"word\\\"*", "\"=eq\"*", "\"k=\"*"};
  EXPECT_EQ(p.terms, terms);

  struct Case {
    const char* word;
    const char* term;
  };
  for (const Case& c : {Case{"steel", "\"steel\"*"}, Case{"ab\"cd", "\"ab\"\"cd\"*"}, Case{"**", ""},
                        Case{" *x* ", "\"x\"*"}, Case{"--", ""}, Case{"NEAR(a", "\"NEAR(a\"*"}, Case{"é", "\"é\"*"},
                        Case{"٣", "\"٣\"*"}}) {
    EXPECT_EQ(formatFTSTerm(c.word), c.term) << c.word;
  }
}

}  // namespace
}  // namespace spindrake::sessionmeta::testing
