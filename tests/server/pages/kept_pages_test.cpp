// Pages kept between requests: the same page comes back only while its key,
// the objects it pins and the assets it named are unchanged, and never for a
// page that read the clock.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "server/diag_log.h"
#include "server/funcmap.h"
#include "server/pages.h"

namespace spindrake::server {
namespace {

using base::Json;
using namespace std::chrono_literals;

class KeptPagesTest : public ::testing::Test {
 protected:
  KeptPagesTest() {
    web::tmpl::FuncMap funcs = buildFuncMap([this](std::string_view p) { return *assetRoot_ + std::string(p); });
    auto set = web::tmpl::Set::Parse(
        {
            {"plain.html", "<p>{{.N}}</p>"},
            {"asset.html", "<script src=\"{{assetURL \"app.js\"}}\"></script>{{.N}}"},
            {"clock.html", "{{formatRelativeTime .At}} {{.N}}"},
        },
        funcs);
    EXPECT_TRUE(set) << set.error().message();
    pages_ = std::make_unique<Pages>(ParsedPages{std::move(*set), std::move(funcs)}, false, diag_);
  }

  // Renders `name` under `key`, counting how often the data was built.
  std::shared_ptr<const std::string> render(std::string_view name, const Pages::Key& key, int n = 1) {
    auto page = pages_->renderKept(name, &key, [&] {
      ++builds_;
      return Json{{"N", n}, {"At", "2026-01-01T00:00:00Z"}};
    });
    EXPECT_TRUE(page) << page.error().message();
    return page ? *page : nullptr;
  }

  std::shared_ptr<std::string> assetRoot_ = std::make_shared<std::string>("/static/v1/");
  diagLogRing diag_;
  std::unique_ptr<Pages> pages_;
  int builds_ = 0;
};

TEST_F(KeptPagesTest, SameKeyGivesTheSamePageAndAnyChangeRendersAgain) {
  auto pin = std::make_shared<int>(1);
  const Pages::Key key{"a", {pin}};
  auto first = render("plain.html", key, 1);
  auto again = render("plain.html", key, 2);
  EXPECT_EQ(builds_, 1);
  EXPECT_EQ(first.get(), again.get());
  EXPECT_EQ(*again, "<p>1</p>");

  // Another key, and the same key for another template, are other pages.
  EXPECT_EQ(*render("plain.html", Pages::Key{"b", {pin}}, 3), "<p>3</p>");
  EXPECT_EQ(*render("asset.html", key, 4), "<script src=\"/static/v1/app.js\"></script>4");
  EXPECT_EQ(builds_, 3);

  // Once a pinned object has gone its address may name another: the page
  // goes with it.
  pin.reset();
  auto other = std::make_shared<int>(2);
  EXPECT_EQ(*render("plain.html", Pages::Key{"a", {other}}, 5), "<p>5</p>");
  EXPECT_EQ(builds_, 4);

  // Without a key nothing is kept.
  for (int i = 0; i < 2; ++i) {
    auto page = pages_->renderKept("plain.html", nullptr, [&] {
      ++builds_;
      return Json{{"N", 6}};
    });
    ASSERT_TRUE(page);
  }
  EXPECT_EQ(builds_, 6);
}

TEST_F(KeptPagesTest, PagesThatReadTheClockAreNotKept) {
  const Pages::Key key{"c", {}};
  render("clock.html", key);
  render("clock.html", key);
  EXPECT_EQ(builds_, 2);
}

TEST_F(KeptPagesTest, AChangedAssetURLRendersThePageAgain) {
  const Pages::Key key{"d", {}};
  render("asset.html", key, 1);
  *assetRoot_ = "/static/v2/";
  // Asset answers are checked again after a short while, not on every hit.
  std::this_thread::sleep_for(300ms);
  const auto page = render("asset.html", key, 2);
  EXPECT_EQ(*page, "<script src=\"/static/v2/app.js\"></script>2");
  EXPECT_EQ(builds_, 2);
  // The new page took the old one's place, bytes and all.
  EXPECT_EQ(pages_->keptForTest(), std::make_pair(std::size_t{1}, page->size()));
}

TEST_F(KeptPagesTest, ReplacedTemplatesForgetWhatWasKept) {
  const Pages::Key key{"e", {}};
  render("plain.html", key, 1);
  auto set = web::tmpl::Set::Parse({{"plain.html", "<b>{{.N}}</b>"}}, buildFuncMap(nullptr));
  ASSERT_TRUE(set);
  pages_->replaceTemplatesForTest(std::move(*set));
  EXPECT_EQ(*render("plain.html", key, 2), "<b>2</b>");
}

}  // namespace
}  // namespace spindrake::server
