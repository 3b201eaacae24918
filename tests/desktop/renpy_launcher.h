// A Ren'Py game's launcher, `<name>.sh`, as every such game ships it: it follows the
// links to its own folder, picks its engine's folder by the machine's system and hardware,
// and execs the engine's program (named like the script) on the game's `<name>.py`.
#pragma once

#include <string_view>

namespace vantle::testing {

inline constexpr std::string_view kRenPyLauncher = R"SH(#!/bin/sh

# Starts the game on Linux and on a Mac.

SCRIPT="$0"

# Follow the links that lead here.
while [ -L "$SCRIPT" ] ; do
    LINK=$(readlink "$SCRIPT")
    case "$LINK" in
        /*)
            SCRIPT="$LINK"
            ;;
        *)
            SCRIPT="$(dirname "$SCRIPT")/$LINK"
            ;;
    esac
done

# This script's folder, as an absolute path.
ROOT=$(dirname "$SCRIPT")
ROOT=$(cd "$ROOT"; pwd)

# The script's name without its .sh.
BASEFILE=$(basename "$SCRIPT" .sh)

if [ -z "$RENPY_PLATFORM" ] ; then
    RENPY_PLATFORM="$(uname -s)-$(uname -m)"

    case "$RENPY_PLATFORM" in
        Darwin-*)
            RENPY_PLATFORM="mac-universal"
            ROOT1="$ROOT/../Resources/autorun"
            ROOT2="$ROOT/../../.."
            ;;
        *-x86_64|amd64)
            RENPY_PLATFORM="linux-x86_64"
            ROOT1="$ROOT"
            ROOT2="$ROOT"
            ;;
        *-i*86)
            RENPY_PLATFORM="linux-i686"
            ROOT1="$ROOT"
            ROOT2="$ROOT"
            ;;
        Linux-*)
            RENPY_PLATFORM="linux-$(uname -m)"
            ROOT1="$ROOT"
            ROOT2="$ROOT"
            ;;
        *)
            ROOT1="$ROOT"
            ROOT2="$ROOT"
            ;;
    esac
fi

for BASE in "$ROOT" "$ROOT1" "$ROOT2"; do
    LIB="$BASE/lib/py3-$RENPY_PLATFORM"
    if test -d "$LIB"; then
        break
    fi
    LIB="$BASE/lib/$RENPY_PLATFORM"
    if test -d "$LIB"; then
        break
    fi
done

exec $RENPY_GDB "$LIB/$BASEFILE" $RENPY_PYARGS -EO "$BASE/$BASEFILE.py" "$@"
)SH";

}  // namespace vantle::testing
