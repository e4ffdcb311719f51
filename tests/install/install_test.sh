#!/usr/bin/env bash
# `cmake --install` of the build tree BUILD into temporary prefixes:
#  - the prefix holds the program, the desktop entry and the icons, and the
#    entry passes desktop-file-validate;
#  - the install refreshes the prefix's desktop database when
#    update-desktop-database exists and still succeeds where it does not;
#  - with XDG_DATA_HOME/XDG_DATA_DIRS pointed at the prefix, xdg-mime names
#    the installed entry as the handler of both link schemes;
#  - launched through its desktop entry, with a link, in an environment of
#    nothing but a display (and its authority) and a home folder, the
#    installed program opens its window under Xvfb.
# The prefixes' paths hold a '$' and a space, which the entry's Exec line must
# quote (xdg-mime itself cannot search data folders whose path holds a space,
# so the schemes are asked of the first and the launch made from the second).
#
#   install_test.sh BUILD
set -euo pipefail
build=$1

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$work/prefix-\$HOME"
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

for f in bin/ferrows share/applications/ferrows.desktop \
         share/icons/hicolor/{32x32,128x128,256x256,512x512}/apps/ferrows.png; do
  [ -f "$prefix/$f" ] || fail "$f was not installed"
done
[ -x "$prefix/bin/ferrows" ] || fail "bin/ferrows is not executable"
entry="$prefix/share/applications/ferrows.desktop"
desktop-file-validate "$entry" || fail "desktop-file-validate"
[ -f "$prefix/share/applications/mimeinfo.cache" ] || fail "the install did not refresh the desktop database"

# Where update-desktop-database does not exist the install still succeeds.
bare="$work/bare-path"
mkdir "$bare"
ln -s "$(command -v cmake)" "$bare/cmake"
other="$work/other prefix"
PATH="$bare" cmake --install "$build" --prefix "$other" >"$work/install-bare.log" 2>&1 ||
  { cat "$work/install-bare.log"; fail "cmake --install without update-desktop-database"; }
[ -f "$other/share/applications/ferrows.desktop" ] || fail "no entry installed without update-desktop-database"
[ ! -e "$other/share/applications/mimeinfo.cache" ] || fail "a desktop database appeared without update-desktop-database"
desktop-file-validate "$other/share/applications/ferrows.desktop" || fail "desktop-file-validate (other prefix)"

# The installed entry owns the link schemes of the prefix.
update-desktop-database "$prefix/share/applications"
mkdir -p "$work/config"
for scheme in ferrows ferows; do
  owner=$(env -u XDG_CURRENT_DESKTOP -u DESKTOP_SESSION -u KDE_FULL_SESSION -u GNOME_DESKTOP_SESSION_ID \
    XDG_CONFIG_HOME="$work/config" XDG_CONFIG_DIRS="$work/config" \
    XDG_DATA_HOME="$prefix/share" XDG_DATA_DIRS="$prefix/share" \
    xdg-mime query default "x-scheme-handler/$scheme")
  [ "$owner" = "ferrows.desktop" ] || fail "x-scheme-handler/$scheme is handled by '$owner'"
done

# Launched as the desktop launches it. The program keeps running until the
# display goes away: xvfb-run ends its server once the script is done.
home="$work/home"
mkdir "$home"
cat >"$work/launch.sh" <<'SCRIPT'
entry=$1
env -i DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" HOME="$2" PATH=/usr/bin:/bin gio launch "$entry" "ferrows://invite/install-check" &
for i in $(seq 1 600); do
  xwininfo -root -tree | grep -q '"Ferrows"' && break
  sleep 0.1
done
xwininfo -root -tree | grep '"Ferrows"' | head -n 1
SCRIPT
seen=$(xvfb-run -a sh "$work/launch.sh" "$other/share/applications/ferrows.desktop" "$home" 2>"$work/launch.err") || true
case "$seen" in
  *'"Ferrows"'*) ;;
  *) cat "$work/launch.err" >&2; fail "the installed program showed no window" ;;
esac
echo "installed, registered and started"
