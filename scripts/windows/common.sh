# Shared by the scripts in this folder and .ci/windows (sourced, not run).

# Where built toolchain pieces (the UCRT Ruby, static zstd) are kept between
# runs: outside the clone, so a fresh clone on the same machine reuses them.
win_cache_dir() {
  if [ -n "${CKPT_WINDOWS_CACHE:-}" ]; then
    echo "$CKPT_WINDOWS_CACHE"
  elif mkdir -p /var/cache/checkpoint_core-ci 2>/dev/null && [ -w /var/cache/checkpoint_core-ci ]; then
    echo /var/cache/checkpoint_core-ci
  else
    echo "${XDG_CACHE_HOME:-$HOME/.cache}/checkpoint_core-ci"
  fi
}

win_sudo() {
  if [ "$(id -u)" -ne 0 ]; then sudo "$@"; else "$@"; fi
}

# apt-get source needs deb-src entries: add them for the archive and suites
# that apt already uses for binaries, once.
win_ensure_deb_src() {  # a source package that must be found
  if [ -n "$(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -1)" ]; then return 0; fi
  local list=/etc/apt/sources.list.d/checkpoint-core-deb-src
  if [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed -e 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
      win_sudo tee "$list.sources" >/dev/null
  elif [ -f /etc/apt/sources.list ]; then
    grep -E '^deb ' /etc/apt/sources.list | sed 's/^deb /deb-src /' | win_sudo tee "$list.list" >/dev/null
  fi
  win_sudo apt-get update -qq >/dev/null
  [ -n "$(apt-cache showsrc "$1" 2>/dev/null | sed -n 's/^Version: //p' | head -1)" ] ||
    { echo "FAILED: no source package $1 (no deb-src entry?)" >&2; return 1; }
}

# Every listed version, the highest first: a mirror may list a version
# (an update's) whose files it does not serve.
win_source_versions() {  # source package
  apt-cache showsrc "$1" | sed -n 's/^Version: //p' | sort -Vru
}

# The source of a package into the current folder: the highest listed
# version that the mirror serves, which it prints.
win_fetch_source() {  # source package, log file
  local v
  for v in $(win_source_versions "$1"); do
    if apt-get source -qq "$1=$v" >>"$2" 2>&1; then echo "$v"; return 0; fi
    rm -rf ./"$1"[-_]*
  done
  cat "$2" >&2
  return 1
}

# Debian builds the mingw-w64 runtime libraries against msvcrt; a specs file
# that links the UCRT import library instead makes programs and DLLs import
# the UCRT (api-ms-win-crt-*.dll), as the users' Ruby does.
win_write_specs() {  # compiler, output file
  "$1" -dumpspecs | sed 's/-lmsvcrt\b/-lucrt/g' >"$2"
  grep -q -- '-lucrt' "$2" || { echo "FAILED: no -lmsvcrt to replace in the specs of $1" >&2; return 1; }
}

win_find_wine() {
  wine=$(command -v wine64 || true)
  if [ -z "$wine" ] && [ -x /usr/lib/wine/wine64 ]; then wine=/usr/lib/wine/wine64; fi
  wineserver=$(command -v wineserver || true)
  if [ -z "$wineserver" ] && [ -x /usr/lib/wine/wineserver64 ]; then wineserver=/usr/lib/wine/wineserver64; fi
  [ -n "$wine" ] && [ -n "$wineserver" ]
}

# A build held in the cache is complete when its stamp exists; builds go to
# a temporary folder beside it and are renamed in place, so an interrupted
# build never looks complete.
win_cached() {  # folder
  [ -f "$1/.complete" ]
}

# Our threads are Windows' own: no object or program of ours may refer to a
# POSIX-threads emulation (winpthreads), whether linked in or imported.
win_no_pthread() {  # objects, archives, programs or DLLs
  local f hits
  for f in "$@"; do
    [ -f "$f" ] || { echo "FAILED: no $f to check for POSIX-threads symbols" >&2; return 1; }
    # Symbols named pthread_* (zstd's own Win32 wrappers, ZSTD_pthread_*,
    # are not) and anything of winpthreads, its DLL included.
    hits=$( { x86_64-w64-mingw32-nm "$f" 2>/dev/null | awk '{ print $NF }' |
                grep -iE '^_*(__imp_)?_*pthread_|winpthread'
              x86_64-w64-mingw32-objdump -p "$f" 2>/dev/null | sed -n 's/^\s*DLL Name: //p' | grep -i 'pthread'
            } | sort -u | head -5 || true)
    if [ -n "$hits" ]; then
      echo "FAILED: $(basename "$f") refers to POSIX-threads symbols:" $hits >&2
      return 1
    fi
  done
}
