#pragma once
// Https that fails by a FaultPlan, in front of another one. Facility "https", operation "get",
// subject the URL asked for. A failed get answers the fault's message, by default
// "Could not connect to server" as a refused connection does, before any head; the target is
// not asked. Thread-safe.

#include "platform/https.h"
#include "platform/testing/fault_plan.h"

namespace mirvel::platform::testing {

inline constexpr char kHttpsFacility[] = "https";

class FaultyHttps : public Https {
public:
  FaultyHttps(Https& target, FaultPlan& plan) : target_(target), plan_(plan) {}

  Result<HttpsHead> get(const HttpsGet& request, HttpsReceiver& receiver) override {
    if (auto f = plan_.check(kHttpsFacility, "get", request.url)) return f->error_or("Could not connect to server");
    return target_.get(request, receiver);
  }

private:
  Https& target_;
  FaultPlan& plan_;
};

}  // namespace mirvel::platform::testing
