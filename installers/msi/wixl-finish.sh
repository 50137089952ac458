#!/bin/sh
# finishes a package that msitools' wixl made from a product that includes
# installers/msi/zentha-host.wxi (with ZenthaHostMsiTool=wixl), with msitools' msibuild:
# wixl writes the session tool's actions as dll actions (it takes no ExeCommand beside a
# BinaryKey) and a rollback action as an immediate one.  here each gets the type that the
# WiX toolset writes for it: an exe from the Binary table (2), deferred (1024), without
# impersonation (2048), a rollback action (256), its exit code ignored (64) where the
# fragment says Return="ignore".  then it checks that the package says so
#
#   wixl-finish.sh PACKAGE.msi
set -eu
package=$1

begin=3074
end=$((begin + 64))
end_on_rollback=$((end + 256))
msibuild "$package" \
    -q "UPDATE CustomAction SET Type=$begin WHERE Action='ZenthaHostSessionBegin'" \
    -q "UPDATE CustomAction SET Type=$begin WHERE Action='ZenthaHostSessionBeginRemoval'" \
    -q "UPDATE CustomAction SET Type=$end WHERE Action='ZenthaHostSessionEnd'" \
    -q "UPDATE CustomAction SET Type=$end WHERE Action='ZenthaHostSessionEndRemoval'" \
    -q "UPDATE CustomAction SET Type=$end_on_rollback WHERE Action='ZenthaHostSessionEndOnRollback'" \
    -q "UPDATE CustomAction SET Type=$end_on_rollback WHERE Action='ZenthaHostSessionEndRemovalOnRollback'"

# a wixl that dropped an action, or placed one otherwise, must not make a package that
# replaces the host under running agents
tab=$(printf '\t')
actions=$(msiinfo export "$package" CustomAction | tr -d "\r")
sequence=$(msiinfo export "$package" InstallExecuteSequence | tr -d "\r")
expect() {
    if ! printf '%s\n' "$1" | grep -q "^$2"; then
        echo "wixl-finish.sh: $package has no row \"$2\": $3" >&2
        exit 1
    fi
}
for action in Begin BeginRemoval; do
    expect "$actions" "ZenthaHostSession$action$tab$begin${tab}ZenthaUpdateSession${tab}begin " "an action of the session"
done
for action in End EndRemoval; do
    expect "$actions" "ZenthaHostSession$action$tab$end${tab}ZenthaUpdateSession${tab}end " "an action of the session"
done
for action in EndOnRollback EndRemovalOnRollback; do
    expect "$actions" "ZenthaHostSession$action$tab$end_on_rollback${tab}ZenthaUpdateSession${tab}end " "an action of the session"
done
expect "$sequence" "RemoveExistingProducts$tab${tab}1501\$" "an older version is removed right after InstallInitialize"
