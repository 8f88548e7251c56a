#pragma once
// The web context every window of the GTK shell shares: the page's stored data, and the page's
// own scheme, served from the embedded assets with the completed policy. Main thread only.

#include <webkit2/webkit2.h>

#include <string>

#include "shell/app_context.h"

namespace mirvel::shell {

// A new context (the caller holds its one reference) keeping the page's data in `data_folder`
// and its cache in `cache_folder`. `context` outlives it and has assets.
WebKitWebContext* gtk_page_web_context(const std::string& data_folder, const std::string& cache_folder,
                                       const AppContext& context);

}  // namespace mirvel::shell
