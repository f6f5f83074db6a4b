#!/bin/bash
# The settings described once: every value that the service host reads or
# writes in its settings key appears in the README's table of values and in
# SETTINGS.txt's, and the two tables name the same values. Also: the
# operator's verbs and the service host share only what lies below both.
set -u
root=$1
fail=0
code_names=$( {
    grep -rhoE '(read_service_setting|read_service_value|read_text_setting|read_dword_setting|write_service_value)\([^,]*, *"[A-Za-z]+"' \
        "$root/host" "$root/settings" | sed -E 's/.*"([A-Za-z]+)"$/\1/'
    grep -rhoE 'read_optional_value\("[A-Za-z]+"' "$root/host" | sed -E 's/.*"([A-Za-z]+)"$/\1/'
    grep -rhoE '_value\[\] = "[A-Za-z]+"' "$root/host" | sed -E 's/.*"([A-Za-z]+)"$/\1/'
} | sort -u)
readme_names=$(grep -oE '^  \| `[A-Za-z]+` \|' "$root/README.md" | sed -E 's/.*`([A-Za-z]+)`.*/\1/' | sort -u)
settings_names=$(sed -n '/^  Value  /,/^$/p' "$root/packaging/SETTINGS.txt" | sed 1d | grep -oE '^  [A-Za-z]+' | tr -d ' ' |
    sort -u)
[ -n "$code_names" ] || { echo "no value names found in the code"; exit 1; }
for name in $code_names; do
    grep -qx "$name" <<<"$readme_names" || { echo "README's table lacks $name, which the host reads"; fail=1; }
    grep -qx "$name" <<<"$settings_names" || { echo "SETTINGS.txt's table lacks $name, which the host reads"; fail=1; }
done
if [ "$readme_names" != "$settings_names" ]; then
    echo "the tables differ:"
    diff <(echo "$readme_names") <(echo "$settings_names")
    fail=1
fi
if grep -rlE '#include "host/' "$root/admin"; then
    echo "admin/ includes host/"
    fail=1
fi
if grep -rlE '#include "admin/' "$root/host"; then
    echo "host/ includes admin/"
    fail=1
fi
# The log lies below the host: it is told what it needs through log/log.h.
if grep -rlE '#include "(host|admin|cli)/' "$root/log"; then
    echo "log/ includes host/, admin/ or cli/"
    fail=1
fi
echo "values read by the host: $(echo $code_names)"
exit $fail
