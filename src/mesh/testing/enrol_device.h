// A device enrolled with the test hub through /connect over one of its
// listeners, as the tunnel's tests need one: the hub's connectResp.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "https/beast_client.h"
#include "mesh/testing/test_hub.h"

namespace vorby::mesh::testing {

inline nlohmann::json enrolDevice(const TestHub& hub, TestHub::Listener l) {
  auto c = https::BeastHttpsClient::create({.caFile = hub.caFile()});
  EXPECT_TRUE(c) << c.error().message;
  auto r = (*c)->send({.method = "POST",
                       .url = hub.url("/connect", l),
                       .headers = {{"Content-Type", "application/json"}},
                       .body = R"({"code":"good-code"})"},
                      {});
  EXPECT_TRUE(r && r->status == 200);
  return nlohmann::json::parse(r->body);
}

}  // namespace vorby::mesh::testing
