#!/bin/sh
# Runs the command given in a network namespace of its own (loopback up, no
# other interface) where the machine lets an unprivileged process make one,
# so every port it binds is its own whatever else runs on the machine;
# elsewhere (some container profiles forbid namespaces) runs it as it is.
#
#   in_private_net.sh COMMAND [ARG...]
if unshare -rn ip link set lo up >/dev/null 2>&1; then
  exec unshare -rn sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
