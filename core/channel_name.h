#pragma once
// The name a node goes by as a channel: in replies, in core-diag.log and as the key of the
// channel statistics.

#include <string_view>

namespace mirvel {

// The remark up to, not including, the first " app_" (a plain, case-sensitive byte search);
// the whole remark when it has none. The result views `remark`.
std::string_view channel_name(std::string_view remark);

}  // namespace mirvel
