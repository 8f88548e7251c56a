#pragma once
// Https that fails by a FaultPlan, in front of another one. Facility "https", operation "get",
// subject the URL asked for. A failed get answers the fault's message, by default
// "Could not connect to server" as a refused connection does, before any head; the target is
// not asked. Thread-safe.

#include "platform/https.h"
#include "platform/testing/fault_gate.h"

namespace mirvel::platform::testing {

inline constexpr char kHttpsFacility[] = "https";

class FaultyHttps : public Https {
public:
  FaultyHttps(Https& target, FaultPlan& plan) : target_(target), gate_(plan, kHttpsFacility, &refused) {}

  Result<HttpsHead> get(const HttpsGet& request, HttpsReceiver& receiver) override {
    return gate_("get", request.url, [&] { return target_.get(request, receiver); });
  }

private:
  static Error refused(const Fault& fault) { return fault.error_or("Could not connect to server"); }

  Https& target_;
  FaultGate gate_;
};

}  // namespace mirvel::platform::testing
