/*
 * Checks custom Lua post-processors, each kept as a database row plus a .lua file in a folder
 * beside the database. Tests save, update, delete and list posts through the store, then inspect
 * the row with a second connection and the file on disk, because the two must agree. SQL triggers
 * make writes fail partway to show that neither half changes alone. The last group fills a legacy
 * folder before opening a store and checks the import that runs during that open.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/gofmt.h"
#include "base/sha256.h"
#include "base/sqlite.h"
#include "shopconfig/post_processors.h"
#include "shopconfig/store.h"

namespace spindrake::shopconfig {
namespace {

namespace fs = std::filesystem;
using vexoapi::LuaPostMetadata;
using vexoapi::PostProcessorRecord;

// Saved under many ids below. The id and name in its header play no part in a save, which takes
// those values from its arguments.
const std::string kSource = "-- mine\npost = { id = 'my_post', name = 'My Post' }\nfunction on_preamble(ctx) end\n";

// Unlike a test-owned store, the one here belongs to the fixture and is reached by reference.
class PostStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("shopconfig_posts_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    db_ = (dir_ / "shop_config.db").string();
  }
  void TearDown() override {
    // The store lets go of its database before the directory under it is removed.
    store_.reset();
    fs::remove_all(dir_);
  }

  // The old store is destroyed before a new one opens the same file, so a reference returned by an
  // earlier call is dead once this runs again.
  Store& Open(const std::string& legacy = "") {
    store_.reset();
    auto s = NewStore(db_, legacy);
    EXPECT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
    return *store_;
  }

  // The extra map has one key that must survive a save and a "name" that must lose to the Name
  // field.
  static LuaPostMetadata Meta(std::string name, std::string ext = "nc", int64_t api = 1) {
    LuaPostMetadata m;
    m.Name = std::move(name);
    m.FileExtension = std::move(ext);
    m.APIVersion = api;
    m.Metadata = std::map<std::string, base::Json>{{"custom_key", 7}, {"name", "ignored"}};
    return m;
  }

  // Runs SQL on a second connection to the store's database.
  void Exec(const std::string& sql, const std::string& name = "") {
    // Without a name this reaches the test's own database file; the in-memory test passes the name
    // of its shared database instead.
    auto db = base::sqlite::Database::Open(name.empty() ? db_ : name);
    ASSERT_TRUE(db) << db.error().message();
    auto st = db->Exec(sql);
    ASSERT_TRUE(st) << st.error().message();
  }
  std::string Query(const std::string& sql) {
    auto db = base::sqlite::Database::Open(db_);
    EXPECT_TRUE(db);
    auto q = db->Prepare(sql);
    EXPECT_TRUE(q) << q.error().message();
    auto row = q->Step();
    return row && *row ? q->Text(0) : "<none>";
  }
  fs::path PostFile(const std::string& id) const { return dir_ / "post_processors" / (id + ".lua"); }
  std::vector<std::string> PostDirEntries() const {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code a missing folder reads as an empty list instead of throwing. Directory
    // order is unspecified, hence the sort.
    for (const auto& e : fs::directory_iterator(dir_ / "post_processors", ec)) {
      out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path dir_;
  std::string db_;
  std::unique_ptr<Store> store_;
};

TEST_F(PostStoreTest, CreateWritesFileAndRowAndListsAfterBuiltIns) {
  Store& s = Open();
  EXPECT_FALSE(s.HasCustomPostProcessors());
  // Id and name arrive padded and must be stored trimmed.
  auto saved = s.SaveCustomPostProcessor(" my_post ", kSource, true, Meta("  My Post "));
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->ID, "my_post");
  EXPECT_EQ(saved->Name, "My Post");
  EXPECT_EQ(saved->SHA256, base::SHA256Hex(kSource));
  EXPECT_FALSE(saved->IsBuiltIn || saved->BuiltIn);
  EXPECT_EQ(saved->Metadata->at("custom_key"), 7);
  // The Name field has replaced the "ignored" that Meta put into the map.
  EXPECT_EQ(saved->Metadata->at("name"), "My Post");
  EXPECT_EQ(saved->UpdatedAt.size(), 20u);  // 2006-01-02T15:04:05Z

  struct stat st {};
  ASSERT_EQ(::stat(PostFile("my_post").c_str(), &st), 0);
  // The mode is checked because temporary files are often created readable by their owner alone,
  // and that mode would carry over when one is renamed into place.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(*base::ReadFile(PostFile("my_post")), kSource);
  // Just the finished file: a temporary left by the write would show up here.
  EXPECT_EQ(PostDirEntries(), std::vector<std::string>{"my_post.lua"});
  EXPECT_EQ(Query("SELECT sha256 FROM post_processors WHERE id = 'my_post'"), base::SHA256Hex(kSource));
  // Compared as exact text: keys are sorted, the id comes from the save call, and blank fields get
  // their defaults, such as generic_g94 for the dialect.
  EXPECT_EQ(Query("SELECT metadata_json FROM post_processors"),
            R"({"api_version":1,"base_dialect":"generic_g94","custom_key":7,"description":"",)"
            R"("file_extension":"nc","id":"my_post","name":"My Post"})");
  EXPECT_TRUE(s.HasCustomPostProcessors());

  // Saved after "my_post" but sorting before it, so the list order checked below cannot be the
  // order of saving.
  ASSERT_TRUE(s.SaveCustomPostProcessor("a_first", "post = {}", true, LuaPostMetadata{}));
  auto list = s.ListPostProcessors();
  ASSERT_TRUE(list) << list.error().message();
  // 19 built-in posts plus the two custom ones.
  ASSERT_EQ(list->size(), 21u);
  for (size_t i = 0; i < 19; ++i) {
    EXPECT_TRUE((*list)[i].IsBuiltIn) << (*list)[i].ID;
    // Listing leaves the source out for both kinds; GetPostProcessor is the call that supplies it.
    EXPECT_TRUE((*list)[i].Source.empty());
  }
  EXPECT_EQ((*list)[0].ID, "candcnc_commandcnc");
  EXPECT_EQ((*list)[18].ID, "uccnc");
  EXPECT_EQ((*list)[19].ID, "a_first");  // custom posts follow, in id order
  EXPECT_EQ((*list)[20].ID, "my_post");
  EXPECT_TRUE((*list)[20].Source.empty());

  auto got = s.GetPostProcessor("my_post");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Source, kSource);
  EXPECT_EQ(got->SHA256, saved->SHA256);
}

TEST_F(PostStoreTest, BuiltInsAreReadOnlyAndServedWithSource) {
  Store& s = Open();
  auto got = s.GetPostProcessor(" mach3 ");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(got->IsBuiltIn && got->BuiltIn);
  EXPECT_EQ(got->Name, "Mach3 Plasma");
  EXPECT_TRUE(got->Source.starts_with("-- Mach3 Plasma"));
  // The hash of a built-in covers the very text that is served, as it does for custom posts.
  EXPECT_EQ(got->SHA256, base::SHA256Hex(got->Source));
  // The lookup trims tabs as well as spaces, so a padded id cannot slip past the built-in check.
  EXPECT_TRUE(s.IsBuiltInPostProcessor(" simcnc\t"));
  EXPECT_FALSE(s.IsBuiltInPostProcessor("my_post"));

  auto empty = s.GetPostProcessor("  ");
  ASSERT_FALSE(empty);
  EXPECT_TRUE(empty.error().Is(ErrValidation));
  EXPECT_EQ(empty.error().message(), "post-processor id is required");

  auto missing = s.GetPostProcessor("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrNotFound));
  EXPECT_EQ(missing.error().message(), "post-processor \"nope\" not found");

  // Neither creating nor updating may use a built-in id; otherwise a custom post could shadow the
  // shipped one.
  for (bool create : {true, false}) {
    auto save = s.SaveCustomPostProcessor("mach3", kSource, create, LuaPostMetadata{});
    ASSERT_FALSE(save);
    EXPECT_TRUE(save.error().Is(ErrBuiltInPostProcessor));
    EXPECT_EQ(save.error().message(), "built-in post-processor cannot be modified or deleted: \"mach3\"");
  }
  auto del = s.DeleteCustomPostProcessor(" mach3");
  ASSERT_FALSE(del);
  EXPECT_TRUE(del.error().Is(ErrBuiltInPostProcessor));
  // The refusals come before any disk work, so not even the folder has been created.
  EXPECT_FALSE(fs::exists(dir_ / "post_processors"));
}

TEST_F(PostStoreTest, IdRuleAndSaveChecks) {
  Store& s = Open();
  const std::string rule = " must match [a-z0-9_-]{1,48} and cannot be 'validate'";
  struct Case {
    std::string id;
    bool ok;
  };
  // 48 characters pass and 49 do not. "validate" is reserved, also when padded.
  const Case cases[] = {
      {"validate", false}, {"Mach3", false},           {"a/b", false},         {"../x", false},
      {"", false},         {std::string(49, 'a'), false}, {std::string(48, 'z'), true}, {"a-b_9", true},
      {" validate ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = s.SaveCustomPostProcessor(c.id, kSource, true, LuaPostMetadata{});
    EXPECT_EQ(bool(r), c.ok) << (r ? "" : r.error().message());
    if (!c.ok) {
      EXPECT_TRUE(r.error().Is(ErrValidation));
      // The message quotes the id as it was passed, before trimming.
      EXPECT_EQ(r.error().message(), "post-processor id " + base::Quote(c.id) + rule);
      // Delete applies the same id rule in its own words, so "../x" is turned away before it could
      // become a path.
      auto d = s.DeleteCustomPostProcessor(c.id);
      ASSERT_FALSE(d);
      EXPECT_EQ(d.error().message(), "invalid post-processor id " + base::Quote(c.id));
    }
  }

  // A source of nothing but white space counts as empty.
  auto blank = s.SaveCustomPostProcessor("blank", " \n\t", true, LuaPostMetadata{});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "Lua source must not be empty");

  // The loop above already created "a-b_9", so a second create has to fail instead of overwriting
  // it.
  auto again = s.SaveCustomPostProcessor("a-b_9", kSource, true, LuaPostMetadata{});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrPostProcessorExists));
  EXPECT_EQ(again.error().message(), "post-processor already exists: post-processor \"a-b_9\" already exists");

  // With create false the row must already exist, and the failed update must not leave a file
  // behind.
  auto upd = s.SaveCustomPostProcessor("ghost", kSource, false, LuaPostMetadata{});
  ASSERT_FALSE(upd);
  EXPECT_TRUE(upd.error().Is(ErrNotFound));
  EXPECT_EQ(upd.error().message(), "post-processor \"ghost\" not found");
  EXPECT_FALSE(fs::exists(PostFile("ghost")));
}

TEST_F(PostStoreTest, SaveNormalisesTheHeaderFields) {
  Store& s = Open();
  struct Case {
    std::string ext;
    int64_t api;
    std::string wantExt;
    int64_t wantAPI;
  };
  // " .TAP " is trimmed, loses its dot and is lower-cased to "tap". Nothing, blanks or a lone dot
  // all become "nc", and an API version of 0 or -3 becomes 1.
  const Case cases[] = {{" .TAP ", 2, "tap", 2}, {"", 0, "nc", 1}, {"   ", -3, "nc", 1}, {".", 1, "nc", 1}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ext);
    std::string id = "norm" + std::to_string(n++);
    LuaPostMetadata m;
    m.FileExtension = c.ext;
    m.APIVersion = c.api;
    m.BaseDialect = "  Mach3 ";
    auto r = s.SaveCustomPostProcessor(id, kSource, true, m);
    ASSERT_TRUE(r) << r.error().message();
    auto got = s.GetPostProcessor(id);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->FileExtension, c.wantExt);
    EXPECT_EQ(got->APIVersion, c.wantAPI);
    // The dialect is trimmed but keeps its case, unlike the extension.
    EXPECT_EQ(got->BaseDialect, "Mach3");
    // No name was given, so the id stands in for it, even though the script's header has a name.
    EXPECT_EQ(got->Name, id);
    // The metadata map has to carry the cleaned value, not the one passed in.
    EXPECT_EQ(got->Metadata->at("file_extension"), c.wantExt);
  }
}

TEST_F(PostStoreTest, UpdateReplacesSourceAndDeleteRemovesIt) {
  Store& s = Open();
  ASSERT_TRUE(s.SaveCustomPostProcessor("p1", "post = { v = 1 }", true, Meta("One")));
  auto upd = s.SaveCustomPostProcessor("p1", "post = { v = 2 }", false, Meta("Two", ".NGC"));
  ASSERT_TRUE(upd) << upd.error().message();
  auto got = s.GetPostProcessor("p1");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Source, "post = { v = 2 }");
  EXPECT_EQ(got->Name, "Two");
  EXPECT_EQ(got->FileExtension, "ngc");
  EXPECT_EQ(got->SHA256, base::SHA256Hex("post = { v = 2 }"));
  EXPECT_EQ(PostDirEntries(), std::vector<std::string>{"p1.lua"});  // no temporary or kept files

  ASSERT_TRUE(s.DeleteCustomPostProcessor("p1"));
  EXPECT_FALSE(fs::exists(PostFile("p1")));
  EXPECT_FALSE(s.GetPostProcessor("p1"));
  // The first delete removed the row, so a repeat reports not found instead of succeeding quietly.
  auto gone = s.DeleteCustomPostProcessor("p1");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound));

  // A source file already missing does not stop the delete.
  ASSERT_TRUE(s.SaveCustomPostProcessor("p2", kSource, true, LuaPostMetadata{}));
  fs::remove(PostFile("p2"));
  auto broken = s.GetPostProcessor("p2");
  ASSERT_FALSE(broken);
  // The row is still there, so the failure is reported as an unreadable source.
  EXPECT_TRUE(broken.error().message().starts_with("read custom post-processor source "));
  EXPECT_TRUE(s.DeleteCustomPostProcessor("p2"));
  EXPECT_FALSE(s.HasCustomPostProcessors());
}

// The row changes and then the transaction cannot finish: the file must
// keep its old bytes and the row its old values, and a create must leave
// no file behind. A trigger fails the statement; a deferred foreign key
// fails the commit itself.
TEST_F(PostStoreTest, FailureBetweenFileWriteAndCommitKeepsOldSourceAndRow) {
  Store& s = Open();
  const std::string oldSource = "post = { v = 'old' }";
  ASSERT_TRUE(s.SaveCustomPostProcessor("keep", oldSource, true, Meta("Old")));
  // Joins the name, hash and metadata into one string, so a change to any of them shows in a
  // single comparison.
  const std::string oldRow = Query("SELECT name || '|' || sha256 || '|' || metadata_json FROM post_processors");

  struct Fault {
    const char* name;
    const char* sql;
  };
  // Each fault covers update and insert. The first aborts the row statement. In the second the
  // statement succeeds, but child value 42 has no parent, and a deferred key is checked at COMMIT.
  // That relies on the store's connection enforcing foreign keys; without it the commit would go
  // through and the test would fail.
  const Fault faults[] = {
      {"statement fails",
       "CREATE TRIGGER fail_write BEFORE UPDATE ON post_processors BEGIN SELECT RAISE(ABORT, 'injected'); END;"
       "CREATE TRIGGER fail_insert BEFORE INSERT ON post_processors BEGIN SELECT RAISE(ABORT, 'injected'); END;"},
      {"commit fails",
       "CREATE TABLE parent (id INTEGER PRIMARY KEY);"
       "CREATE TABLE child (p INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
       "CREATE TRIGGER fail_commit AFTER UPDATE ON post_processors BEGIN INSERT INTO child VALUES (42); END;"
       "CREATE TRIGGER fail_commit_i AFTER INSERT ON post_processors BEGIN INSERT INTO child VALUES (42); END;"},
  };
  // IF EXISTS lets one script clean up after either fault.
  const char* cleanup =
      "DROP TRIGGER IF EXISTS fail_write; DROP TRIGGER IF EXISTS fail_insert; DROP TRIGGER IF EXISTS fail_commit;"
      "DROP TRIGGER IF EXISTS fail_commit_i; DROP TABLE IF EXISTS child; DROP TABLE IF EXISTS parent;";
  for (const auto& f : faults) {
    SCOPED_TRACE(f.name);
    Exec(f.sql);
    auto upd = s.SaveCustomPostProcessor("keep", "post = { v = 'new' }", false, Meta("New"));
    ASSERT_FALSE(upd);
    EXPECT_EQ(*base::ReadFile(PostFile("keep")), oldSource);
    EXPECT_EQ(Query("SELECT name || '|' || sha256 || '|' || metadata_json FROM post_processors"), oldRow);
    auto got = s.GetPostProcessor("keep");
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Source, oldSource);
    // The hash must match the old text too; a new hash beside an old file would mean the two
    // halves had parted.
    EXPECT_EQ(got->SHA256, base::SHA256Hex(oldSource));

    auto create = s.SaveCustomPostProcessor("fresh", kSource, true, LuaPostMetadata{});
    ASSERT_FALSE(create);
    EXPECT_FALSE(fs::exists(PostFile("fresh")));
    // Neither the failed update nor the failed create may leave a temporary or backup file.
    EXPECT_EQ(PostDirEntries(), std::vector<std::string>{"keep.lua"});
    // Removed before the next round, so the second fault is not masked by the first one's
    // triggers.
    Exec(cleanup);
  }
  // With the faults gone the same saves go through.
  ASSERT_TRUE(s.SaveCustomPostProcessor("keep", "post = { v = 'new' }", false, Meta("New")));
  EXPECT_EQ(*base::ReadFile(PostFile("keep")), "post = { v = 'new' }");
  ASSERT_TRUE(s.SaveCustomPostProcessor("fresh", kSource, true, LuaPostMetadata{}));
}

TEST_F(PostStoreTest, SourceThatCannotBeWrittenChangesNoRow) {
  Store& s = Open();
  // The folder inside makes the obstacle non-empty, so a rename over it fails and a plain remove
  // cannot clear it away.
  fs::create_directories(PostFile("blocked") / "inside");  // a directory where the file belongs
  auto r = s.SaveCustomPostProcessor("blocked", kSource, true, LuaPostMetadata{});
  ASSERT_FALSE(r);
  // The failed file write must take the row with it, or the list would show a post without a
  // source.
  EXPECT_EQ(Query("SELECT count(*) FROM post_processors"), "0");
  EXPECT_EQ(PostDirEntries(), std::vector<std::string>{"blocked.lua"});  // no temporary file left
  EXPECT_TRUE(fs::is_directory(PostFile("blocked") / "inside"));
}

TEST_F(PostStoreTest, MemoryDatabaseKeepsSourcesInMemoryAndInStep) {
  // A shared memory name lets the test reach the same database.
  const std::string name = "file:posts_mem_" + std::to_string(::getpid()) + "?mode=memory&cache=shared";
  auto keeper = base::sqlite::Database::Open(name);  // keeps the memory database alive
  ASSERT_TRUE(keeper);
  auto opened = NewStore(name, "");
  ASSERT_TRUE(opened) << opened.error().message();
  Store& s = **opened;
  ASSERT_TRUE(s.SaveCustomPostProcessor("mem", "post = { v = 1 }", true, LuaPostMetadata{}));
  // There is no database folder to sit beside, so a file written by mistake would most likely turn
  // up under the working directory.
  EXPECT_FALSE(fs::exists(fs::current_path() / "post_processors" / "mem.lua"));
  auto got = s.GetPostProcessor("mem");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Source, "post = { v = 1 }");

  Exec("CREATE TRIGGER fail_write BEFORE UPDATE ON post_processors BEGIN SELECT RAISE(ABORT, 'injected'); END;"
       "CREATE TRIGGER fail_insert BEFORE INSERT ON post_processors BEGIN SELECT RAISE(ABORT, 'injected'); END;",
       name);
  // Sources held in memory need the same protection as files: when the row is refused, the old
  // text has to come back.
  ASSERT_FALSE(s.SaveCustomPostProcessor("mem", "post = { v = 2 }", false, LuaPostMetadata{}));
  EXPECT_EQ(s.GetPostProcessor("mem")->Source, "post = { v = 1 }");
  ASSERT_FALSE(s.SaveCustomPostProcessor("other", "post = {}", true, LuaPostMetadata{}));
  Exec("DROP TRIGGER fail_write; DROP TRIGGER fail_insert;", name);

  ASSERT_TRUE(s.DeleteCustomPostProcessor("mem"));
  auto gone = s.GetPostProcessor("mem");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Is(ErrNotFound));
}

TEST_F(PostStoreTest, ClosedStoreAnswersNotInitialized) {
  Store& s = Open();
  ASSERT_TRUE(s.Close());
  const std::string want(kErrNotInitialized);
  EXPECT_EQ(s.ListPostProcessors().error().message(), want);
  // Even a built-in id, which needs no row, gets the closed answer.
  EXPECT_EQ(s.GetPostProcessor("mach3").error().message(), want);
  EXPECT_EQ(s.SaveCustomPostProcessor("x", kSource, true, LuaPostMetadata{}).error().message(), want);
  EXPECT_EQ(s.DeleteCustomPostProcessor("x").error().message(), want);
  // This call has no way to return an error, so a closed store reads as having no custom posts.
  EXPECT_FALSE(s.HasCustomPostProcessors());
  // Answered without the database, so it still works after Close.
  EXPECT_TRUE(s.IsBuiltInPostProcessor("mach3"));
}

// These tests write scripts first and open the store afterwards, because the import happens during
// the open.
class LegacyPostImportTest : public PostStoreTest {
 protected:
  void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before a store can look for it.
    std::ofstream(p, std::ios::binary) << text;
  }
  // Reads through store_, so it follows the latest Open, and keeps the order of the list.
  std::vector<std::string> CustomIDs() {
    std::vector<std::string> out;
    auto list = store_->ListPostProcessors();
    EXPECT_TRUE(list) << list.error().message();
    for (const auto& r : *list) {
      if (!r.IsBuiltIn) {
        out.push_back(r.ID);
      }
    }
    return out;
  }
};

TEST_F(LegacyPostImportTest, ImportsValidScriptsOnceAndReportsTheRest) {
  fs::path legacy = dir_ / "legacy";
  fs::path posts = legacy / "post_processors";
  // The header claims another id and an upper-case extension with a dot. The import takes the id
  // from the file name and cleans the extension to "txt".
  const std::string plate = "post = { id = 'someone_else', name = 'Plate', file_extension = '.TXT' }";
  // Three kinds are passed over silently: the .txt file, the dot file and the folder named
  // dir.lua. The bad name, the built-in id, the unreadable header and the link are reported.
  Write(posts / "My Post.lua", "post = {}");
  Write(posts / "mach3.lua", "post = {}");
  Write(posts / "notes.txt", "post = {}");
  Write(posts / ".x.lua", "post = {}");
  // The .lua ending is matched without regard to case.
  Write(posts / "plate_post.LUA", plate);
  fs::create_directories(posts / "dir.lua");
  // foo is a variable, and the header reader accepts literal values, so this script fails to
  // parse.
  Write(posts / "broken.lua", "post = { f = foo }");
  // The target is a good script, yet the link is refused because it is not a regular file itself.
  fs::create_symlink(posts / "plate_post.LUA", posts / "linked.lua");

  Store& s = Open(legacy.string());
  EXPECT_EQ(CustomIDs(), std::vector<std::string>{"plate_post"});
  auto got = s.GetPostProcessor("plate_post");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Source, plate);
  EXPECT_EQ(got->Name, "Plate");
  EXPECT_EQ(got->FileExtension, "txt");
  EXPECT_EQ(got->Metadata->at("id"), "plate_post");  // the header's own id is ignored
  EXPECT_EQ(got->SHA256, base::SHA256Hex(plate));
  EXPECT_EQ(*base::ReadFile(PostFile("plate_post")), plate);

  std::vector<std::string> errors;
  for (const auto& e : s.ImportErrors()) {
    errors.push_back(e.message());
  }
  // In byte order of the file names, where upper case sorts first: "My Post", "broken", "linked",
  // "mach3".
  const std::vector<std::string> want = {
      "skip legacy post-processor \"My Post.lua\": invalid slug \"My Post\"",
      "parse legacy post-processor \"" + (posts / "broken.lua").string() +
          "\" metadata: unsupported non-literal identifier \"foo\" in post table",
      "skip legacy post-processor \"linked.lua\": not a regular file",
      "skip legacy post-processor \"mach3.lua\": shadows built-in id \"mach3\"",
  };
  EXPECT_EQ(errors, want);

  // A second start imports nothing, even a script added since.
  Write(posts / "late.lua", "post = {}");
  // This destroys the store that s refers to, so the checks below go through store_.
  Open(legacy.string());
  EXPECT_EQ(CustomIDs(), std::vector<std::string>{"plate_post"});
  // Errors belong to the run that did the import and are not repeated on later starts.
  EXPECT_TRUE(store_->ImportErrors().empty());
}

TEST_F(LegacyPostImportTest, DefaultLegacyFolderIsTheCustomFolder) {
  // Beside the database the legacy files already are the custom files.
  const std::string src = "post = { name = 'Beside' }";
  Write(dir_ / "post_processors" / "beside.lua", src);
  // No legacy folder is passed, so the import reads and writes the same folder. The script must
  // come through intact and without a second copy.
  Store& s = Open();
  auto got = s.GetPostProcessor("beside");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Source, src);
  EXPECT_EQ(PostDirEntries(), std::vector<std::string>{"beside.lua"});
}

TEST_F(LegacyPostImportTest, FailingInsertIsSkippedAndTheStoreStillOpens) {
  fs::path legacy = dir_ / "legacy";
  Write(legacy / "post_processors" / "bad_row.lua", "post = {}");
  Write(legacy / "post_processors" / "good_row.lua", "post = {}");
  // The table exists before the first start, with a trigger refusing one id.
  Exec("CREATE TABLE post_processors (id TEXT PRIMARY KEY, name TEXT NOT NULL, description TEXT NOT NULL, "
       "api_version INT NOT NULL, file_extension TEXT NOT NULL, base_dialect TEXT NOT NULL, "
       "metadata_json TEXT NOT NULL, sha256 TEXT NOT NULL, updated_at TEXT NOT NULL);"
       "CREATE TRIGGER refuse BEFORE INSERT ON post_processors WHEN NEW.id = 'bad_row' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  Store& s = Open(legacy.string());
  // One refused row must not undo the row of its neighbour.
  EXPECT_EQ(CustomIDs(), std::vector<std::string>{"good_row"});
  auto errors = s.ImportErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message(), "insert migrated post-processor \"bad_row\": refused");
  EXPECT_EQ(PostDirEntries(), std::vector<std::string>{"good_row.lua"});  // no source without its row
  // The import is recorded as done despite the refused row, so later starts do not try that script
  // again.
  EXPECT_EQ(Query("SELECT count(*) FROM schema_migrations WHERE key = 'import_custom_posts_v1'"), "1");
}

}  // namespace
}  // namespace spindrake::shopconfig
