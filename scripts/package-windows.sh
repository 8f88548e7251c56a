#!/usr/bin/env bash
# The Windows install folder as it ships: the product programs cross-built in release form,
# stripped, signed with the release signature, with the WebView2 loader beside them.
#
#   scripts/package-windows.sh OUT PRIVATE.pem PUBLIC_HEX   the makers' key pair
#   scripts/package-windows.sh --check OUT                  a development key pair made in the
#                                                           build folder: a check of the road,
#                                                           never a folder to hand out
#
# The signing runs on this machine with a host build of mirvel-sign (the dev preset's).
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  out=${2:?usage: package-windows.sh --check OUT}
  build=build/windows-package-check
  key_args=(-DMIRVEL_DEV_RELEASE_KEY=ON)
else
  out=${1:?usage: package-windows.sh OUT PRIVATE.pem PUBLIC_HEX}
  private=${2:?usage: package-windows.sh OUT PRIVATE.pem PUBLIC_HEX}
  public=${3:?usage: package-windows.sh OUT PRIVATE.pem PUBLIC_HEX}
  build=build/windows-release
  key_args=(-DMIRVEL_RELEASE_PUBLIC_KEY="$public" -DMIRVEL_DEV_RELEASE_KEY=OFF)
fi
jobs=${JOBS:-$(nproc)}
version=$(sed -n 's/^project(mirvel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)

bash scripts/fetch-webview2-sdk.sh
bash scripts/fetch-brotli-source.sh build/third-party
cmake --preset windows-release -B "$build" "${key_args[@]}" >/dev/null
cmake --build "$build" -j "$jobs"
# A folder of an earlier run is made anew; any other folder with something in it is left alone.
shipped=(mirvel-service.exe mirvel-desktop.exe WebView2Loader.dll)
if [ -d "$out" ]; then
  for f in "$out"/* "$out"/.[!.]*; do
    [ -e "$f" ] || continue
    case " ${shipped[*]} " in *" $(basename "$f") "*) ;; *)
      echo "package-windows: $out holds $(basename "$f"); name an empty or new folder" >&2; exit 1 ;;
    esac
  done
  for f in "${shipped[@]}"; do rm -f "${out:?}/$f"; done
fi
cmake --install "$build" --prefix "$out" --strip >/dev/null

cmake --preset dev >/dev/null
cmake --build --preset dev --target mirvel-sign -j "$jobs" >/dev/null
sign=build/dev/bin/mirvel-sign
if [ "$check" -eq 1 ]; then
  private=$build/release-key/private.pem
  public=$("$sign" public-key "$private")
fi
for program in mirvel-service mirvel-desktop; do
  [ -f "$out/$program.exe" ] || { echo "package-windows: the build made no $program.exe" >&2; exit 1; }
  "$sign" sign --program "$program" --version "$version" "$private" "$out/$program.exe"
done
"$sign" verify "$public" "$out/mirvel-service.exe" "$out/mirvel-desktop.exe"
[ -f "$out/WebView2Loader.dll" ] || { echo "package-windows: no WebView2Loader.dll in $out" >&2; exit 1; }
if [ "$check" -eq 1 ]; then
  echo "package-windows: $out is signed with a development key; not for distribution"
fi
ls -l "$out"
