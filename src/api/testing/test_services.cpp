#include "api/testing/test_services.h"

#include "api/serve.h"
#include "sys/config.h"

namespace vorby::api::testing {
namespace {

Services build(const TestServices::Options& opts, sys::Config config,
               transcript::SessionScanner& scanner, sessions::ProcessControl& processes) {
  Services svc = makeServices(std::move(config), "127.0.0.1:0",
                              {.runner = opts.runner ? *opts.runner : sys::systemRunner(),
                               .clock = opts.clock ? *opts.clock : sys::systemClock(),
                               .scanner = scanner,
                               .processes = processes});
  if (opts.scan) svc.scan = opts.scan;
  svc.hookWait = opts.hookWait;
  svc.termFirstMessageWait = opts.termFirstMessageWait;
  svc.corpusWait = opts.corpusWait;
  return svc;
}

}  // namespace

TestServices::TestServices(Options opts) : TestServices(std::move(opts), sys::readConfig()) {}

TestServices::TestServices(Options opts, sys::Config config)
    : scanner_(std::make_unique<transcript::SessionScanner>(scannerOptions(config))),
      processes_(std::make_unique<sessions::SystemProcessControl>(
          opts.runner ? *opts.runner : sys::systemRunner())),
      svc_(build(opts, std::move(config), *scanner_, *processes_)) {}

TestServices::TestServices() : TestServices(Options{}) {}

Handler TestServices::handler() const { return MakeHandler(svc_); }

}  // namespace vorby::api::testing
