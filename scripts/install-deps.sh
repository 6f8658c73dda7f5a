#!/bin/sh
# Installs the Debian packages the build and the tests need; the single list of them.
# Idempotent: asks dpkg first, and touches apt only when something is missing.
set -eu

# clang is in the main list: the thread-safety test needs it, and it is the fuzzing compiler.
# --fuzz is kept for scripts that pass it.
for arg in "$@"; do
    case "$arg" in
    --fuzz) ;;
    *) echo "usage: $0 [--fuzz]" >&2; exit 2 ;;
    esac
done

# fonts-symbola draws the transaction dialog's Schnorr mark, which no other font here has.
# libxmlrpc-c++8-dev is test-only: the cosigner pool's fake relay is xmlrpc-c's Abyss server.
PACKAGES="
g++
cmake
ninja-build
mold
pkg-config
ccache
libssl-dev
ca-certificates
nlohmann-json3-dev
libfmt-dev
libboost-dev
libboost-stacktrace-dev
gettext
libgtest-dev
libgmock-dev
libbenchmark-dev
libsecp256k1-dev
libicu-dev
libbz2-dev
clang-format
zlib1g-dev
libidn2-dev
libzip-dev
libhidapi-dev
libusb-1.0-0-dev
ca-certificates
clang
libcurl4-openssl-dev
libcpp-httplib-dev
tor
libncurses-dev
libqrencode-dev
libzbar-dev
libzbar0
tmux
libldns-dev
dns-root-data
tzdata
libprotobuf-dev
protobuf-compiler
qtbase5-dev
libqt5svg5-dev
qtmultimedia5-dev
liblua5.4-dev
libqt5multimedia5-plugins
gstreamer1.0-plugins-bad
xvfb
trayer
xauth
fonts-dejavu-core
fonts-noto-color-emoji
fonts-symbola
libexpat1-dev
libxmlrpc-c++8-dev
"

missing=""
for p in $PACKAGES; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

[ -z "$missing" ] && exit 0

SUDO=""
if [ "$(id -u)" -ne 0 ]; then
    SUDO="sudo"
fi

echo "Installing:$missing" >&2
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get update -q
# The tor package would start a system Tor that reaches the public Tor network; a policy-rc.d
# that refuses every service start keeps it stopped (only when none is in place already).
guard=""
if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod 755 /usr/sbin/policy-rc.d
    guard=1
fi
status=0
# shellcheck disable=SC2086
$SUDO env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $missing ||
    status=$?
if [ -n "$guard" ]; then $SUDO rm -f /usr/sbin/policy-rc.d; fi
exit $status
