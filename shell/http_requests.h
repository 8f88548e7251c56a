#pragma once
// What the page may ask of the HTTP facility, whichever client carries it out (libcurl, WinHTTP).

#include "core/result.h"
#include "shell/http_facility.h"

namespace mirvel::shell {

// Admits a request the page opens: a method of GET, HEAD, POST, PUT, PATCH, DELETE and OPTIONS
// (as written), no body on GET or HEAD, header names that are tokens and values without line
// breaks or NUL. The transport's own headers (Host, Content-Length, Connection, …), which a
// page's fetch can never set either, are left out: passed on, they would contradict what the
// client writes. Fails with the refusal the page is answered: "method X not allowed", "a GET
// request has no body", "invalid header NAME".
Status admit_http_request(HttpRequest& request);

}  // namespace mirvel::shell
