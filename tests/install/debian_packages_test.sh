#!/usr/bin/env bash
# The Debian packages install, with the libraries they depend on, into a fresh
# Debian 12 root; there each program answers -version and -h, the relay's
# service passes systemd-analyze verify, and both packages remove cleanly.
# Needs root and Debian's archive; a minimal root made with debootstrap is kept
# in the build folder (debian-root/) so later runs download nothing.
source "$(dirname "$0")/lib.sh" "$1"
[ "$(id -u)" -eq 0 ] || skip "needs root for debootstrap and chroot"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/setup installs it)"
mirror=${QEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
export DEBIAN_FRONTEND=noninteractive LC_ALL=C

cpack --config "$build/CPackConfig.cmake" -B "$tmp/packages" >"$tmp/cpack.log" 2>&1 || { cat "$tmp/cpack.log" >&2; exit 1; }
debs=("$tmp"/packages/*.deb)
[ ${#debs[@]} -eq 2 ] || { fail "cpack made ${#debs[@]} packages: ${debs[*]}"; finish; }
for deb in "${debs[@]}"; do
  # Stripped: no debugging sections left in the programs.
  dpkg-deb -x "$deb" "$tmp/contents"
done
for program in "$tmp"/contents/usr/bin/*; do
  objdump -h "$program" | grep -q '\.debug_' && fail "${program##*/} is not stripped"
done

# The base root, made once: debootstrap's minimal Debian 12 with the package
# lists, and systemd and man-db to check the service where it is installed.
base=$build/debian-root/bookworm
if [ ! -e "$base/.complete" ]; then
  rm -rf --one-file-system "$base.new"
  mkdir -p "$(dirname "$base")"
  echo "making a Debian 12 root with debootstrap in $base (once)"
  debootstrap --variant=minbase bookworm "$base.new" "$mirror" >"$tmp/debootstrap.log" 2>&1 ||
    { tail -20 "$tmp/debootstrap.log" >&2; rm -rf --one-file-system "$base.new"; exit 1; }
  cp /etc/resolv.conf "$base.new/etc/resolv.conf"
  chroot "$base.new" sh -c 'apt-get update -qq && apt-get install -y -q --no-install-recommends systemd man-db' \
    >"$tmp/apt.log" 2>&1 ||
    { cat "$tmp/apt.log" >&2; rm -rf --one-file-system "$base.new"; exit 1; }
  touch "$base.new/.complete"
  rm -rf --one-file-system "$base"
  mv "$base.new" "$base"
fi

# A fresh copy of it for this run.
root=$tmp/root
cp -a "$base" "$root"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/debs"
cp "${debs[@]}" "$root/tmp/debs/"
if ! chroot "$root" sh -c 'apt-get install -y -q /tmp/debs/*.deb' >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log" >&2
  fail "the packages do not install"
  finish
fi
# Keep what apt downloaded, so the next run installs without the network.
cp -n "$root"/var/cache/apt/archives/*.deb "$base/var/cache/apt/archives/" 2>/dev/null || true

run() { chroot "$root" env -i HOME=/root PATH=/usr/bin:/bin "$@"; }
for program in qel-host qel qel-relayd; do
  got=$(run "$program" -version 2>&1) || fail "$program -version failed in the root: $got"
  [[ $got == "$program "* ]] || fail "$program -version printed: $got"
  got=$(run "$program" -h 2>&1) || fail "$program -h failed in the root: $got"
  [[ $got == [Uu]sage* ]] || fail "$program -h printed: $got"
done
# The libraries opened on first use are named in the host package's Depends.
host_deb=$(printf '%s\n' "${debs[@]}" | grep '/qel-host_')
depends=$(dpkg-deb -f "$host_deb" Depends)
for package in libcurl4 libssl3 libpng16-16 libjpeg62-turbo libwebp7 libgif7 libstb0; do
  [[ ", $depends," == *", $package"[\ ,]* ]] || fail "the qel-host package does not depend on $package: $depends"
done
for library in libcurl.so.4 libcrypto.so.3 libpng16.so.16 libjpeg.so.62 libwebp.so.7 libgif.so.7 libstb.so.0; do
  run sh -c "/sbin/ldconfig -p | grep -q '$library '" || fail "$library is not installed with the packages"
done
# A relay call opens libcurl: the packages must have brought it.
got=$(run qel-host -check -relay http://127.0.0.1:1 2>&1) || true  # unreachable: exit 1
[[ $got == *"cannot reach the relay"* ]] || fail "qel-host -check could not make a relay call in the root: $got"
for file in /usr/share/man/man1/qel-host.1.gz /usr/share/man/man1/qel.1.gz /usr/share/man/man8/qel-relayd.8.gz \
  /usr/share/bash-completion/completions/qel-host /usr/share/zsh/vendor-completions/_qel-host \
  /usr/lib/systemd/system/qel-relayd.service; do
  [ -f "$root$file" ] || fail "$file is not installed by the packages"
done

# The service as installed, with its program and every setting checked.
unit=/usr/lib/systemd/system/qel-relayd.service
grep -q '^ExecStart=/usr/bin/qel-relayd ' "$root$unit" || fail "the service does not run /usr/bin/qel-relayd"
if ! run systemd-analyze verify "$unit" >"$tmp/verify.log" 2>&1 || [ -s "$tmp/verify.log" ]; then
  fail "systemd-analyze verify: $(cat "$tmp/verify.log")"
fi
run systemd-analyze security --offline=true "$unit" 2>/dev/null | tail -1 || true

run sh -c 'apt-get remove -y -q qel-host qel-relayd' >"$tmp/remove.log" 2>&1 || { cat "$tmp/remove.log" >&2; fail "the packages do not remove"; }
[ -e "$root/usr/bin/qel-host" ] && fail "qel-host is left after removing its package"
finish
