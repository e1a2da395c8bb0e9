/*
 * Tests the life of the stores behind the services: opened on first use or handed in, shared
 * between callers, and closed once. Each test builds its services from options, reaches the stores
 * through them, and compares what comes back with what was reported. Reports arrive through the
 * onError function, which the fixture's recorder collects as pairs of tag and message. Closers can
 * be replaced to make a close fail, and after Close a store must not open again.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "app/services.h"
#include "base/error_join.h"
#include "sessionmeta/store.h"
#include "shopconfig/store.h"
#include "vexoapi/client.h"

namespace spindrake::app {
namespace {

namespace fs = std::filesystem;

// Records what the services report.
struct RecordedReports {
  // Held by both the sink and tags(), so reports may arrive from other threads.
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  // The function points back to this object, which must therefore outlive the services that hold
  // it. As a fixture member it does, since the services are locals of the test body.
  ErrorFunc sink() {
    return [this](std::string_view tag, const base::Error& err) {
      std::lock_guard lock(mu);
      got.emplace_back(std::string(tag), err.message());
    };
  }
  // Returns a copy in order of arrival, so the caller compares without holding the lock.
  std::vector<std::string> tags() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (auto& [t, _] : got) {
      out.push_back(t);
    }
    return out;
  }
};

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep runs side by side apart. A leftover folder of the same name is
    // removed before use.
    dir_ = fs::temp_directory_path() /
           ("services_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
  RecordedReports reports_;
};

TEST_F(ServicesTest, MetaStoreRetriesAFailedOpening) {
  // The database's folder is a regular file at first, so it cannot open.
  const fs::path folder = dir_ / "meta";
  { std::ofstream(folder) << "not a folder"; }
  auto services = Services::NewServices(
      {.shopRateDataDir = (dir_ / "rates").string(), .metaDataDir = (folder / "session_metadata.db").string(),
       .onError = reports_.sink()});
  auto first = services->stores.MetaStoreForTest();
  ASSERT_FALSE(first);
  EXPECT_EQ(reports_.tags(), std::vector<std::string>{"session_meta:lazy_init"});

  // With the obstacle gone, the same services object must be able to open the store: the earlier
  // failure is not kept.
  fs::remove(folder);
  fs::create_directories(folder);
  auto second = services->stores.MetaStoreForTest();
  ASSERT_TRUE(second) << second.error().message();
  auto third = services->stores.MetaStoreForTest();
  ASSERT_TRUE(third);
  EXPECT_EQ(second->get(), third->get()) << "a successful opening is kept";
  // Still the one report from the failed first call.
  EXPECT_EQ(reports_.tags().size(), 1u);
  EXPECT_TRUE(services->Close());
}

TEST_F(ServicesTest, ConcurrentFirstCallsOpenOneStore) {
  auto services = Services::NewServices({.metaDataDir = (dir_ / "m.db").string()});
  std::vector<std::thread> threads;
  // Sized before the threads start, so each writes only its own element and the vector needs no
  // lock.
  std::vector<sessionmeta::Store*> got(8);
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value, because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      auto s = services->stores.MetaStoreForTest();
      // A failed opening is kept as null and shows up in the checks after the joins.
      got[i] = s ? s->get() : nullptr;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (auto* s : got) {
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(s, got[0]);
  }
  EXPECT_TRUE(services->Close());
}

// Two separate classes let a test find each failure within a joined error.
inline const base::ErrorClass ErrMetaCloseFault{"meta close fault"};
inline const base::ErrorClass ErrShopCloseFault{"shop close fault"};

TEST_F(ServicesTest, CloseJoinsBothFailuresOnce) {
  auto meta = sessionmeta::NewStore((dir_ / "m.db").string());
  ASSERT_TRUE(meta);
  auto shop = shopconfig::NewStore((dir_ / "s.db").string(), (dir_ / "legacy").string());
  ASSERT_TRUE(shop) << shop.error().message();
  auto services = Services::NewServices({.metaStore = std::shared_ptr<sessionmeta::Store>(std::move(*meta)),
                                         .shopConfig = std::shared_ptr<shopconfig::Store>(std::move(*shop)),
                                         .onError = reports_.sink()});
  int metaCloses = 0;
  int shopCloses = 0;
  // These take the place of the usual closing, so each closes its store itself before it returns
  // the made-up failure.
  services->stores.SetClosersForTest(
      [&](sessionmeta::Store& s) -> base::Status {
        ++metaCloses;
        (void)s.Close();
        return base::Fail(base::Error(ErrMetaCloseFault, "close metadata: disk gone"));
      },
      [&](shopconfig::Store& s) -> base::Status {
        ++shopCloses;
        (void)s.Close();
        return base::Fail(base::Error(ErrShopCloseFault, "close shop config: disk gone"));
      });
  auto st = services->Close();
  ASSERT_FALSE(st);
  // The metadata store's message comes first and a line break separates the two. The second close
  // is tried although the first one failed.
  EXPECT_EQ(st.error().message(), "close metadata: disk gone\nclose shop config: disk gone");
  EXPECT_TRUE(base::IsAny(st.error(), ErrMetaCloseFault));
  EXPECT_TRUE(base::IsAny(st.error(), ErrShopCloseFault));
  EXPECT_EQ(reports_.tags(), (std::vector<std::string>{"session_meta:close", "shop_config:close"}));
  // The store is let go even though closing it failed, which is why the second Close below has
  // nothing to do and succeeds.
  EXPECT_EQ(services->stores.ShopConfig(), nullptr);

  EXPECT_TRUE(services->Close()) << "a second Close has nothing left to close";
  EXPECT_EQ(metaCloses, 1);
  EXPECT_EQ(shopCloses, 1);
}

TEST_F(ServicesTest, OneFailingCloseIsThatError) {
  auto shop = shopconfig::NewStore((dir_ / "s.db").string(), (dir_ / "legacy").string());
  ASSERT_TRUE(shop);
  auto services = Services::NewServices({.shopConfig = std::shared_ptr<shopconfig::Store>(std::move(*shop))});
  // Only the closer for the shop configuration is replaced, as no metadata store was handed in or
  // asked for.
  services->stores.SetClosersForTest(nullptr, [](shopconfig::Store& s) -> base::Status {
    (void)s.Close();
    return base::Fail(base::Error(ErrShopCloseFault));
  });
  auto st = services->Close();
  ASSERT_FALSE(st);
  // With a single failure the result is that error itself, not a joined one. Made from the class
  // alone, it carries the class's text as its message.
  EXPECT_TRUE(base::Is(st.error(), ErrShopCloseFault));
  EXPECT_EQ(st.error().message(), "shop close fault");
}

TEST_F(ServicesTest, NothingReopensAfterClose) {
  auto services = Services::NewServices({.metaDataDir = (dir_ / "m.db").string(), .onError = reports_.sink()});
  // Opens the store first, so the refusal below comes from Close and not from a store that never
  // opened.
  ASSERT_TRUE(services->stores.MetaStoreForTest());
  EXPECT_TRUE(services->Close());
  auto after = services->stores.MetaStoreForTest();
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::Is(after.error(), ErrServicesClosed));
  EXPECT_EQ(after.error().message(), "session metadata store is not initialized");
  // Being refused after Close is returned to the caller but not reported.
  EXPECT_TRUE(reports_.tags().empty());
}

TEST_F(ServicesTest, CloseWithNothingOpen) {
  auto services = Services::NewServices({});
  EXPECT_TRUE(services->Close());
}

TEST_F(ServicesTest, ShopRatesReportsALoadFailureOnce) {
  // The rates file is a folder, so reading it fails.
  fs::create_directories(dir_ / "rates" / "shop_rates.json");
  auto services = Services::NewServices({.shopRateDataDir = (dir_ / "rates").string(), .onError = reports_.sink()});
  auto first = services->stores.ShopRates();
  // A load failure still yields a store, with the error beside it, so callers have to look at both
  // fields.
  ASSERT_NE(first.store, nullptr);
  ASSERT_TRUE(first.err.has_value());
  auto second = services->stores.ShopRates();
  EXPECT_EQ(second.store, first.store);
  ASSERT_TRUE(second.err.has_value());
  // The second call repeats the kept error along with the same store, and only the first call
  // reports it.
  EXPECT_EQ(second.err->message(), first.err->message());
  EXPECT_EQ(reports_.tags(), std::vector<std::string>{"shop_rates:lazy_init"});
  EXPECT_EQ(first.store->DataDir(), (dir_ / "rates").string());
}

TEST_F(ServicesTest, LazyMembersAreBuiltOnce) {
  auto services = Services::NewServices({});
  EXPECT_NE(services->stores.ManualBOM(), nullptr);
  // Comparing the pointers of two calls shows that the second builds nothing new.
  EXPECT_EQ(services->stores.ManualBOM(), services->stores.ManualBOM());
  EXPECT_EQ(services->batchExports.BatchExports(), services->batchExports.BatchExports());
}

TEST_F(ServicesTest, ShopConfigAttachAndDetach) {
  auto shop = shopconfig::NewStore((dir_ / "s.db").string(), (dir_ / "legacy").string());
  ASSERT_TRUE(shop);
  std::shared_ptr<shopconfig::Store> store(std::move(*shop));
  // Recorded before the store is attached, because attaching is what reports it. Attaching the
  // same store twice therefore gives two equal tags.
  store->recordImportError(base::Error("legacy machine file unreadable"));
  auto services = Services::NewServices({.onError = reports_.sink()});
  services->stores.SetShopConfig(store);
  services->stores.SetShopConfig(store);
  EXPECT_EQ(services->stores.ShopConfig(), store);
  EXPECT_EQ(reports_.tags(), (std::vector<std::string>{"shopconfig:legacy_import", "shopconfig:legacy_import"}));
  // Null detaches the store. The test still holds its own pointer and closes the store itself.
  services->stores.SetShopConfig(nullptr);
  EXPECT_EQ(services->stores.ShopConfig(), nullptr);
  (void)store->Close();
}

TEST_F(ServicesTest, ResolveClient) {
  auto bare = Services::NewServices({});
  auto none = bare->stores.resolveClient(nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "vexoapi client is not configured");
  EXPECT_TRUE(base::Is(none.error(), ErrEngineClientNotConfigured));

  auto shared = std::make_shared<vexoapi::VexoClient>(vexoapi::VexoClient::New("http://127.0.0.1:1", ""));
  auto services = Services::NewServices({.client = shared});
  // A client for one request is a separate object made from the shared one. When it is passed in
  // it wins, and the very same pointer comes back, so it must live as long as the result is used.
  vexoapi::VexoClient perRequest = shared->WithAuth("t", "g", "1.2.3.4");
  EXPECT_EQ(*services->stores.resolveClient(nullptr), shared.get());
  EXPECT_EQ(*services->stores.resolveClient(&perRequest), &perRequest);
}

}  // namespace
}  // namespace spindrake::app
