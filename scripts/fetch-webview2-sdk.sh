#!/usr/bin/env bash
# Fetches the pinned WebView2 SDK package with NuGet, checks the package's SHA-512 and unpacks
# the headers and the x64 loader from that checked archive into OUT/sdk (default
# build/webview2-sdk), the folder the windows preset hands to CMake as MIRVEL_WEBVIEW2_SDK.
# A second run with the folder in place does nothing. Without the .NET SDK, point
# MIRVEL_WEBVIEW2_SDK at an unpacked copy of the same package instead (CMake checks its files).
set -euo pipefail
cd "$(dirname "$0")/.."

version=1.0.2903.40
# The registry's own digest of microsoft.web.webview2.1.0.2903.40.nupkg.
sha512=a432d2ae9ca66b7c723865e5c37028c32ed771e05d7896ee919cca2d574f085bf27e79fc3eb08bca5327e9ce39ea36b44dc38e6a5f0875009538d0d153638693

out=${1:-build/webview2-sdk}
stamp="$out/sdk/.version"
if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$version" ]; then exit 0; fi
command -v dotnet >/dev/null 2>&1 || {
  echo "fetch-webview2-sdk: no dotnet on PATH; set MIRVEL_WEBVIEW2_SDK to an unpacked Microsoft.Web.WebView2 $version" >&2
  exit 1
}

rm -rf "$out"
mkdir -p "$out"
packages=$(cd "$out" && pwd)/packages
# The project folder gets NuGet's obj/ files, so restore a copy outside the sources.
cp scripts/webview2-sdk/webview2-sdk.csproj "$out/"
DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$out/webview2-sdk.csproj" --packages "$packages" --verbosity quiet >"$out/restore.log" 2>&1 || {
  cat "$out/restore.log" >&2
  echo "fetch-webview2-sdk: the restore of Microsoft.Web.WebView2 $version failed" >&2
  exit 1
}
nupkg="$packages/microsoft.web.webview2/$version/microsoft.web.webview2.$version.nupkg"
[ -f "$nupkg" ] || { echo "fetch-webview2-sdk: the restore left no $nupkg" >&2; exit 1; }
got=$(sha512sum "$nupkg" | cut -d' ' -f1)
if [ "$got" != "$sha512" ]; then
  echo "fetch-webview2-sdk: $nupkg has SHA-512 $got, not the pinned $sha512" >&2
  exit 1
fi
# Only what the checked archive holds is used, not the files the restore unpacked beside it.
python3 - "$nupkg" "$out/sdk" <<'PY'
import os, sys, zipfile
archive, dest = sys.argv[1], sys.argv[2]
wanted = {
    'build/native/include/WebView2.h': 'include/WebView2.h',
    'build/native/include/WebView2EnvironmentOptions.h': 'include/WebView2EnvironmentOptions.h',
    'build/native/x64/WebView2Loader.dll': 'x64/WebView2Loader.dll',
    'LICENSE.txt': 'LICENSE.txt',
    'NOTICE.txt': 'NOTICE.txt',
}
with zipfile.ZipFile(archive) as z:
    for name, target in wanted.items():
        path = os.path.join(dest, target)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with z.open(name) as src, open(path, 'wb') as dst:
            dst.write(src.read())
PY
echo "$version" >"$stamp"
echo "fetch-webview2-sdk: Microsoft.Web.WebView2 $version in $out/sdk"
