#!/usr/bin/env bash
# `cmake --install` of the build tree BUILD into temporary prefixes:
#  - the prefix holds the program, the desktop entry and the icons, and the
#    entry passes desktop-file-validate;
#  - the install refreshes the prefix's desktop database when
#    update-desktop-database exists and still succeeds where it does not;
#  - with XDG_DATA_HOME/XDG_DATA_DIRS pointed at the prefix, xdg-mime names
#    the installed entry as the handler of both link schemes;
#  - Exec names the program bare where its path needs no quoting and quoted
#    where it does;
#  - launched with a link, in an environment of nothing but a display (and
#    its authority) and a home folder, through its desktop entry (gio launch)
#    and through xdg-open without a desktop session, the installed program
#    opens its window under Xvfb.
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

# Exec names the program bare where its path needs no quoting (simple
# launchers take the first word as it stands) and quoted where it does.
plain="$work/plain"
cmake --install "$build" --prefix "$plain" >"$work/install-plain.log" ||
  { cat "$work/install-plain.log"; fail "cmake --install (plain prefix)"; }
grep -qx "Exec=$plain/bin/ferrows %u" "$plain/share/applications/ferrows.desktop" ||
  fail "Exec of a plain prefix: $(grep ^Exec= "$plain/share/applications/ferrows.desktop")"
grep -qx "Exec=\"$other/bin/ferrows\" %u" "$other/share/applications/ferrows.desktop" ||
  fail "Exec of a prefix with a space: $(grep ^Exec= "$other/share/applications/ferrows.desktop")"

# Launched with a link as the desktop launches it (gio launch, from the
# prefix whose path needs quoting) and as a session-less machine does
# (xdg-open's generic mode, finding the entry through the plain prefix's data
# folder alone). The program keeps running until the display goes away:
# xvfb-run ends its server once the launch script is done.
cat >"$work/launch.sh" <<'SCRIPT'
how=$1 entry=$2 home=$3 data=$4
set -- env -i DISPLAY="$DISPLAY" XAUTHORITY="$XAUTHORITY" HOME="$home" PATH=/usr/bin:/bin
case "$how" in
  gio) "$@" gio launch "$entry" "ferrows://invite/install-check" & ;;
  xdg-open) "$@" XDG_DATA_HOME="$data" XDG_DATA_DIRS="$data" XDG_CONFIG_HOME="$home/.config" \
    xdg-open "ferrows://invite/install-check" & ;;
esac
for i in $(seq 1 600); do
  xwininfo -root -tree | grep -q '"Ferrows"' && break
  sleep 0.1
done
xwininfo -root -tree | grep '"Ferrows"' | head -n 1
SCRIPT
launch() {
  local how=$1 entry=$2 data=$3 home="$work/home-$1" seen attempt
  mkdir "$home"
  # xvfb-run -a picks its display number racily: beside other tests that
  # start displays of their own it can hand out one that is not ours, and
  # the program then cannot open it. That, and only that, is tried again.
  for attempt in 1 2 3; do
    seen=$(xvfb-run -a sh "$work/launch.sh" "$how" "$entry" "$home" "$data" 2>"$work/launch-$how.err") || true
    grep -q "cannot open display" "$work/launch-$how.err" || break
  done
  case "$seen" in
    *'"Ferrows"'*) ;;
    *) cat "$work/launch-$how.err" >&2; fail "the installed program showed no window when started by $how" ;;
  esac
}
launch gio "$other/share/applications/ferrows.desktop" ""
launch xdg-open "$plain/share/applications/ferrows.desktop" "$plain/share"
echo "installed, registered and started"
