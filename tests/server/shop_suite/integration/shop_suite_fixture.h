#pragma once

// What the shop-suite endpoint tests share: a session of two round tubes of
// one size and a flat plate (two profile groups) put into the stand-in
// under any id, and small request helpers.

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/json.h"
#include "support/app_standin.h"
#include "support/standin_client.h"

namespace spindrake::testsupport {

inline base::Json ShopSuiteSession(const std::string& id) {
  return {{"process_id", id},
          {"status", "completed"},
          {"units", "mm"},
          {"settings", {{"material", "Mild Steel"}}},
          {"solids",
           {RoundTubeSolid("s1", 2000, HoleFeatures()),
            RoundTubeSolid("s2", 1500, HoleFeatures()),
            {{"id", "plate"},
             {"name", "Base plate"},
             {"stock", {{"profile", "Flat"}, {"thickness", 3.0}, {"length", 500.0}, {"od_x", 400.0}}}}}}};
}

inline void PutShopSuiteSession(AppWithStandin& app, const std::string& id) {
  app.engine().sessions().Put(id, ShopSuiteSession(id));
}

inline httplib::Result postJSON(httplib::Client& c, const std::string& path, const std::string& body) {
  return c.Post(path, body, "application/json");
}

// The JSON of a reply that must be 200 (or `status`) as "application/json".
inline base::Json jsonAnswer(const httplib::Result& r, const std::string& what, int status = 200) {
  EXPECT_TRUE(r) << what;
  if (!r) {
    return base::Json();
  }
  EXPECT_EQ(r->status, status) << what << ": " << r->body;
  EXPECT_EQ(r->get_header_value("Content-Type"), "application/json") << what;
  EXPECT_TRUE(r->body.ends_with("\n")) << what;
  auto j = base::ParseJSON(r->body);
  EXPECT_TRUE(j.has_value()) << what << ": " << r->body;
  return j.value_or(base::Json());
}

// A form of one file part sent without a declared length (chunked), so
// that the server finds its size as it reads.
inline httplib::Result postChunkedForm(httplib::Client& c, const std::string& path, const std::string& field,
                                       const std::string& bytes) {
  const std::string boundary = "shopSuiteBoundary7";
  auto body = std::make_shared<std::string>("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field +
                                            "\"; filename=\"upload.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                                            bytes + "\r\n--" + boundary + "--\r\n");
  return c.Post(
      path,
      [body](std::size_t offset, httplib::DataSink& sink) {
        if (offset >= body->size()) {
          sink.done();
          return true;
        }
        return sink.write(body->data() + offset, std::min<std::size_t>(64 << 10, body->size() - offset));
      },
      "multipart/form-data; boundary=" + boundary);
}

// A plain-text refusal: its status and its text, whole, or only its
// beginning when `text` ends with ": " (a cause follows); any text when
// `text` is empty.
inline void expectRefusal(const httplib::Result& r, int status, const std::string& text, const std::string& what) {
  ASSERT_TRUE(r) << what;
  EXPECT_EQ(r->status, status) << what << ": " << r->body.substr(0, 200);
  EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8") << what;
  if (text.ends_with(": ")) {
    EXPECT_TRUE(r->body.starts_with(text)) << what << ": " << r->body.substr(0, 200);
  } else if (!text.empty()) {
    EXPECT_EQ(r->body, text + "\n") << what;
  }
}

// The quantity the stand-in's pack holds for a solid; -1 when it is not there.
inline long long PackQuantity(AppWithStandin& app, const std::string& processID, const std::string& solidID) {
  auto pack = app.client()->GetPack(base::Ctx::Background(), processID, 0);
  EXPECT_TRUE(pack) << (pack ? "" : pack.error().message());
  if (!pack || !pack->Parts) {
    return -1;
  }
  for (const auto& part : *pack->Parts) {
    if (part.SolidID == solidID) {
      return part.Quantity;
    }
  }
  return -1;
}

}  // namespace spindrake::testsupport
