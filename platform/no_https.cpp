/*
 * Supplies an Https whose get fails at once with a fixed error, leaving the request and receiver
 * untouched.
 */
#include "platform/https.h"

namespace mirvel::platform {

namespace {

class NoHttps : public Https {
public:
  Result<HttpsHead> get(const HttpsGet&, HttpsReceiver&) override {
    return Error("this program makes no HTTPS requests");
  }
};

}  // namespace

std::unique_ptr<Https> make_no_https() { return std::make_unique<NoHttps>(); }

}  // namespace mirvel::platform
