#!/usr/bin/env bash
# collect-licences.sh OUT NOTICE [--package PKG]... BINARY...
# The licence page's texts for what this build ships: our own notice first, then, per Debian
# source package, the copyright file of the packages whose libraries the binaries load (ldd:
# what is really loaded, dependencies of dependencies included) and of the header-only packages
# compiled in (--package). Writes OUT/index.tsv (label, binary packages, text file) and the
# texts beside it.
set -euo pipefail
out=$1
notice=$2
shift 2
packages=()
while [ "${1:-}" = "--package" ]; do
    packages+=("$2")
    shift 2
done

rm -rf "$out"
mkdir -p "$out"
cp "$notice" "$out/Vesk.txt"
printf 'Vesk\tvesk\tVesk.txt\n' >"$out/index.tsv"

# ldd prints "name => /path (address)" or "/path (address)"; libraries of this build (no path
# under /usr or /lib) are ours and covered by the notice.
mapfile -t libraries < <(for binary in "$@"; do ldd "$binary"; done \
    | sed -n -e 's/^.* => \(\/[^ ]*\) (0x.*$/\1/p' -e 's/^[[:space:]]*\(\/[^ ]*\) (0x.*$/\1/p' \
    | grep -E '^/(usr/)?lib' | sort -u)
# The packages that ship them: what dpkg -S answers, read from dpkg's file lists in one pass
# (dpkg -S takes half a minute for a hundred names on a busy machine). With a merged /usr a
# package may ship the file under the other one of /lib and /usr/lib.
for library in "${libraries[@]}"; do
    printf '%s\n' "$library" "${library/#\/usr\/lib\//\/lib\/}" "${library/#\/lib\//\/usr\/lib\/}"
done | sort -u >"$out/.wanted"
declare -A owner=()
while IFS=$'\t' read -r package path; do
    owner[$path]=$package
done < <(grep -F -x -f "$out/.wanted" /var/lib/dpkg/info/*.list \
    | sed -e 's|^/var/lib/dpkg/info/||' -e 's|\.list:|\t|' -e 's|:[a-z0-9_-]*\t|\t|' || true)
rm -f "$out/.wanted"
for library in "${libraries[@]}"; do
    package=
    for path in "$library" "${library/#\/usr\/lib\//\/lib\/}" "${library/#\/lib\//\/usr\/lib\/}"; do
        package=${owner[$path]:-$package}
    done
    if [ -z "$package" ]; then
        echo "collect-licences: $library belongs to no Debian package; its licence is not listed" >&2
        continue
    fi
    packages+=("$package")
done

# One entry per source package: its binary packages share one copyright file.
dpkg-query -W -f='${source:Package}\t${Package}\n' $(printf '%s\n' "${packages[@]}" | sort -u) \
    | sort -u | awk -F'\t' '
        { if ($1 in names) names[$1] = names[$1] ", " $2; else names[$1] = $2 }
        END { for (s in names) print s "\t" names[s] }' | sort \
    | while IFS=$'\t' read -r source binaries; do
        text=
        for binary in ${binaries//,/ }; do
            if [ -f "/usr/share/doc/$binary/copyright" ]; then
                text=/usr/share/doc/$binary/copyright
                break
            fi
        done
        if [ -z "$text" ]; then
            echo "collect-licences: no copyright file for $binaries" >&2
            continue
        fi
        cp "$text" "$out/$source.txt"
        printf '%s\t%s\t%s\n' "$source" "$binaries" "$source.txt" >>"$out/index.tsv"
    done
