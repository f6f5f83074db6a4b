#!/bin/bash
# The manual held against the tree. Usage: docs_check.sh <source dir> <check>
#   settings  every value that the service host reads or writes in its
#             settings key is in docs/settings.md's table and in
#             SETTINGS.txt's, every one there is in the code, and the two
#             tables name the same values; also: the operator's verbs and
#             the service host share only what lies below both, and the
#             log lies below the host
#   links     every link of README.md and docs/*.md to a page or a file of
#             the tree resolves, with its #anchor if it has one; README.md
#             stays short
#   events    every event id that host/messages.mc defines is in
#             docs/events.md's table with its level, and the table names
#             no other
set -u
root=$1
fail=0

check_settings() {
    local code_names doc_names settings_names name
    code_names=$( {
        grep -rhoE '(read_service_setting|read_service_value|read_optional_value|read_text_setting|read_dword_setting|write_service_value)\([^,]*, *"[A-Za-z]+"' \
            "$root/host" "$root/settings" | sed -E 's/.*"([A-Za-z]+)"$/\1/'
        grep -rhoE '_value\[\] = "[A-Za-z]+"' "$root/host" | sed -E 's/.*"([A-Za-z]+)"$/\1/'
    } | sort -u)
    # A table row begins with the value's name, in backticks, perhaps as a link.
    doc_names=$(grep -oE '^\| \[?`[A-Za-z]+`' "$root/docs/settings.md" | sed -E 's/.*`([A-Za-z]+)`$/\1/' | sort -u)
    settings_names=$(sed -n '/^  Value  /,/^$/p' "$root/packaging/SETTINGS.txt" | sed 1d | grep -oE '^  [A-Za-z]+' | tr -d ' ' |
        sort -u)
    [ -n "$code_names" ] || { echo "no value names found in the code"; return 1; }
    [ -n "$doc_names" ] || { echo "no table of values found in docs/settings.md"; return 1; }
    for name in $code_names; do
        grep -qx "$name" <<<"$doc_names" || { echo "docs/settings.md's table lacks $name, which the host reads"; fail=1; }
        grep -qx "$name" <<<"$settings_names" || { echo "SETTINGS.txt's table lacks $name, which the host reads"; fail=1; }
    done
    for name in $doc_names; do
        grep -qx "$name" <<<"$code_names" || { echo "docs/settings.md's table names $name, which the host never reads"; fail=1; }
    done
    if [ "$doc_names" != "$settings_names" ]; then
        echo "the tables of docs/settings.md and SETTINGS.txt differ:"
        diff <(echo "$doc_names") <(echo "$settings_names")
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
}

# A page's text outside its fenced code blocks, code spans taken out.
prose() {
    awk '/^[ \t]*```/ { code = !code; next } !code' "$1" | sed -E 's/`[^`]*`//g'
}

# The anchors of a page's headings, as the usual Markdown renderers make
# them: lower case, punctuation dropped, blanks to hyphens, and a repeated
# one numbered.
anchors() {
    awk '/^[ \t]*```/ { code = !code; next } !code && /^#+ / { sub(/^#+ /, ""); print }' "$1" |
        tr 'A-Z' 'a-z' | sed -E 's/[^a-z0-9 _-]//g; s/ /-/g' |
        awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

check_links() {
    local page dir target path anchor links=0 size
    for page in "$root/README.md" "$root"/docs/*.md; do
        dir=$(dirname "$page")
        while IFS= read -r target; do
            links=$((links + 1))
            case $target in
            http://* | https://* | mailto:*) continue ;;
            esac
            path=${target%%#*}
            anchor=
            [ "$path" != "$target" ] && anchor=${target#*#}
            if [ -z "$path" ]; then
                path=$page
            else
                path=$dir/$path
            fi
            if [ ! -e "$path" ]; then
                echo "${page#"$root"/}: the link $target leads nowhere"
                fail=1
                continue
            fi
            if [ -n "$anchor" ] && ! anchors "$path" | grep -qxF "$anchor"; then
                echo "${page#"$root"/}: the link $target names no heading of ${path#"$root"/}"
                fail=1
            fi
        done < <(prose "$page" | grep -oE '\]\([^) ]+\)' | sed -E 's/^\]\((.*)\)$/\1/')
    done
    [ $links -gt 0 ] || { echo "no links found"; fail=1; }
    size=$(wc -c <"$root/README.md")
    if [ "$size" -gt 10000 ]; then
        echo "README.md has $size bytes, more than 10000: the detail belongs in docs/"
        fail=1
    fi
    echo "links checked: $links; README.md: $size bytes"
}

check_events() {
    local defined listed id severity level
    # "id severity" of each message, and "id level" of each row of the table.
    defined=$(awk -F= '/^MessageId=/ { id = $2 } /^Severity=/ && id != "" { print id, $2; id = "" }' \
        "$root/host/messages.mc" | sed 's/Informational$/Information/' | sort -n)
    listed=$(grep -E '^\| [0-9]+ \|' "$root/docs/events.md" | awk -F'|' '{ gsub(/ /, "", $2); gsub(/ /, "", $3); print $2, $3 }' |
        sort -n)
    [ -n "$defined" ] || { echo "no MessageId in host/messages.mc"; return 1; }
    while read -r id severity; do
        level=$(awk -v id="$id" '$1 == id { print $2 }' <<<"$listed")
        if [ -z "$level" ]; then
            echo "docs/events.md's table lacks event $id"
            fail=1
        elif [ "$level" != "$severity" ]; then
            echo "docs/events.md says event $id is $level; host/messages.mc makes it $severity"
            fail=1
        fi
    done <<<"$defined"
    for id in $(cut -d' ' -f1 <<<"$listed"); do
        grep -q "^$id " <<<"$defined" || { echo "docs/events.md's table names event $id, which host/messages.mc does not define"; fail=1; }
    done
    echo "events defined: $(cut -d' ' -f1 <<<"$defined" | tr '\n' ' ')"
}

case ${2:-} in
settings) check_settings || fail=1 ;;
links) check_links ;;
events) check_events || fail=1 ;;
*)
    echo "usage: docs_check.sh <source dir> settings|links|events"
    exit 2
    ;;
esac
exit $fail
