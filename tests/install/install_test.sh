#!/usr/bin/env bash
# Installs the build into a staging directory (DESTDIR) twice and checks what lands where: the
# binary and the systemd unit under the prefix, the sample log settings and actions file in the
# configuration directory, and a device's own configuration kept on the second install.
# Arguments: the build directory, the source directory, the configuration directory of the build.
set -euo pipefail
build=$1
source=$2
configDir=$3

staging=$(mktemp -d)
trap 'rm -rf "$staging"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR=$staging cmake --install "$build" --prefix /usr/local >/dev/null

binary=$staging/usr/local/bin/velk-controller
[ -x "$binary" ] || fail "no executable $binary"
"$binary" --version | grep -q '^Version: ' || fail "the installed binary does not print its version"
unit=$staging/usr/local/lib/systemd/system/velk-controller.service
cmp -s "$source/config/velk-controller.service" "$unit" || fail "the systemd unit is not installed as $unit"
grep -qx 'ExecStart=/usr/local/bin/velk-controller' "$unit" || fail "the unit does not start the installed binary"
for f in velk-controller.log.ini velk-controller-actions.json; do
  cmp -s "$source/config/$f" "$staging$configDir/$f" || fail "$f is not the sample in $staging$configDir"
done
# The service writes its preferences file itself at exit; the install leaves it alone.
[ ! -e "$staging$configDir/velk-controller.json" ] || fail "velk-controller.json was installed"
# Nothing is written outside the staging directory's prefix and configuration directory.
unexpected=$(cd "$staging" && find . -type f | grep -v -e '^\./usr/local/bin/velk-controller$' \
  -e '^\./usr/local/lib/systemd/system/velk-controller\.service$' \
  -e "^\.$configDir/velk-controller\.log\.ini$" -e "^\.$configDir/velk-controller-actions\.json$" || true)
[ -z "$unexpected" ] || fail "unexpected files installed: $unexpected"

# A configured device: its own files survive a reinstall, byte for byte.
echo '{ "actions": [ { "name": "own", "command": "true" } ] }' >"$staging$configDir/velk-controller-actions.json"
echo '# own log settings' >"$staging$configDir/velk-controller.log.ini"
cp -p "$staging$configDir/velk-controller-actions.json" "$staging/actions.before"
cp -p "$staging$configDir/velk-controller.log.ini" "$staging/log.before"
echo '# an older unit' >"$unit"
DESTDIR=$staging cmake --install "$build" --prefix /usr/local >/dev/null
cmp -s "$staging/actions.before" "$staging$configDir/velk-controller-actions.json" || fail "the actions file was replaced"
cmp -s "$staging/log.before" "$staging$configDir/velk-controller.log.ini" || fail "the log settings were replaced"
# The unit goes with the binary: replaced on every install.
cmp -s "$source/config/velk-controller.service" "$unit" || fail "the systemd unit was not replaced"

# A file removed by the operator comes back from the sample; the other stays as it was.
rm "$staging$configDir/velk-controller.log.ini"
DESTDIR=$staging cmake --install "$build" --prefix /usr/local >/dev/null
cmp -s "$source/config/velk-controller.log.ini" "$staging$configDir/velk-controller.log.ini" \
  || fail "a missing log settings file was not installed"
cmp -s "$staging/actions.before" "$staging$configDir/velk-controller-actions.json" || fail "the actions file was replaced"
echo "install: ok"
