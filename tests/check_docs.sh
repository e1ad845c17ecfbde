#!/usr/bin/env bash
# The man page and the completion name every option that `quenfix -h` lists;
# the man page renders without warnings; an install into a scratch prefix
# puts the program, the man page and the completion in their places.
# Usage: tests/check_docs.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1 build=$2
bad=0
options=$("$build/quenfix" -h | sed -n '/supported:/,/^$/p' | grep -oE '(^| )--?[a-zA-Z0-9]+' | tr -d ' ' | sort -u)
for o in $options; do
  grep -qF -- "$(sed 's/-/\\-/g' <<<"$o")" "$src/packaging/quenfix.1" || { echo "docs: man page lacks $o"; bad=1; }
  grep -qE -- "(^|[ \"])$o(=| |\"|$)" "$src/packaging/quenfix.bash" || { echo "docs: completion lacks $o"; bad=1; }
done
if command -v groff >/dev/null; then
  warnings=$(groff -ww -man -t -z "$src/packaging/quenfix.1" 2>&1 || true)
  [ -z "$warnings" ] || { echo "docs: groff says: $warnings"; bad=1; }
fi
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
for f in bin/quenfix lib/quenfix/quenfix-heif.so lib/quenfix/quenfix-raw.so share/man/man1/quenfix.1.gz \
  share/doc/quenfix/copyright share/doc/quenfix/changelog.gz share/bash-completion/completions/quenfix; do
  [ -e "$prefix/$f" ] || { echo "docs: install lacks $f"; bad=1; }
done
"$prefix/bin/quenfix" -v >/dev/null || { echo "docs: the installed program does not run"; bad=1; }
# It finds its HEIF module in its ../lib/quenfix.
printf 'P6\n2 2\n255\n\377\0\0\0\377\0\0\0\377\377\377\377' >"$prefix/m.ppm"
(cd "$prefix" && bin/quenfix -s --heic m.ppm && bin/quenfix -s --png m_new.heic && [ -s m_new_new.png ]) ||
  { echo "docs: the installed program does not write and read HEIC"; bad=1; }
rm -f "$prefix"/m.ppm "$prefix"/m_new.heic "$prefix"/m_new_new.png
# The completion offers options and, after -o, folders only.
touch "$prefix/a.jpg" "$prefix/b.txt" && mkdir -p "$prefix/dir"
got=$(cd "$prefix" && bash -c 'source share/bash-completion/completions/quenfix
  COMP_WORDS=(quenfix --ove); COMP_CWORD=1; _quenfix; echo "${COMPREPLY[*]}"
  COMP_WORDS=(quenfix ""); COMP_CWORD=1; _quenfix; printf "%s " "${COMPREPLY[@]}"; echo
  COMP_WORDS=(quenfix -o ""); COMP_CWORD=2; _quenfix; printf "%s " "${COMPREPLY[@]}"')
grep -qx -- "--overwrite" <<<"$(sed -n 1p <<<"$got")" || { echo "docs: completion of --ove gave: $(sed -n 1p <<<"$got")"; bad=1; }
line2=$(sed -n 2p <<<"$got")
[[ $line2 == *a.jpg* && $line2 != *b.txt* && $line2 == *dir* ]] || { echo "docs: completion of a source gave: $line2"; bad=1; }
line3=$(sed -n 3p <<<"$got")
[[ $line3 == *dir* && $line3 != *a.jpg* ]] || { echo "docs: completion after -o gave: $line3"; bad=1; }
# The man page is compressed without a name or time stamp (Debian policy).
zcat "$prefix/share/man/man1/quenfix.1.gz" | cmp -s - "$src/packaging/quenfix.1" || { echo "docs: the installed man page is not the source's, compressed"; bad=1; }
[ "$(od -An -tx1 -j3 -N5 "$prefix/share/man/man1/quenfix.1.gz" | tr -d ' ')" = 0000000000 ] || { echo "docs: the man page's gzip header holds a name or a time"; bad=1; }
# The completion offers every extension the format table names.
for e in $(tr '\n' ' ' <"$src/imageio/registry.cpp" | grep -oE '\.extensions = \{[^}]*\}' | grep -oE '"\.[a-z0-9]+"' | tr -d '".'); do
  touch "$prefix/x.$e" "$prefix/y.${e^^}"
  got=$(cd "$prefix" && bash -c 'source share/bash-completion/completions/quenfix
    COMP_WORDS=(quenfix ""); COMP_CWORD=1; _quenfix; printf "%s " "${COMPREPLY[@]}"')
  [[ " $got " == *" x.$e "* && " $got " == *" y.${e^^} "* ]] || { echo "docs: the completion does not offer .$e"; bad=1; }
  rm -f "$prefix/x.$e" "$prefix/y.${e^^}"
done
# Any option turns the correction off unless -a is given: the README's first
# usage lines and the man page's description say so, and every example
# command line that asks for something corrects too (-a, --keepcolors or
# --balance), unless it is marked as not correcting.
grep -q "turns it off" "$src/README.md" || { echo "docs: the README does not say that options turn the correction off"; bad=1; }
sed -n '/^\.SH DESCRIPTION/,/^\.SH OPTIONS/p' "$src/packaging/quenfix.1" | grep -q "turns the correction off" ||
  { echo "docs: the man page's description does not say that options turn the correction off"; bad=1; }
examples=$( (grep -E '^ +quenfix ' "$src/README.md"; sed -n '/^\.SH EXAMPLES/,/^\.SH FILES/p' "$src/packaging/quenfix.1" |
  sed 's/\\-/-/g' | grep -oE 'quenfix .*') | grep -v 'NOT corrected' | grep -E '^ *quenfix ' || true)
while IFS= read -r line; do
  words=$(sed 's/#.*//' <<<"$line" | grep -oE '(^| )--?[a-zA-Z]+' | tr -d ' ' | grep -vxE -- '-[stV]|--threads|--silent|--verbose' || true)
  [ -z "$words" ] && continue
  grep -qxE -- '-a|--autoadjust|--keepcolors|--balance|--keeptones|--apply|--strength|--region|--deflicker' <<<"$words" || { echo "docs: example does not correct: $line"; bad=1; }
done <<<"$examples"
# Every key of the --record lines is named in the README and the man page.
for key in $(grep -oE '\\"[a-z_]+\\":' "$src/frontend/record.cpp" | tr -d '\\":' | sort -u); do
  grep -q "\`$key\`" "$src/README.md" || { echo "docs: the README does not name the record key $key"; bad=1; }
  grep -qw -- "$key" "$src/packaging/quenfix.1" || { echo "docs: the man page does not name the record key $key"; bad=1; }
done
# The package: its dependencies computed from what the program links.
if command -v dpkg-shlibdeps >/dev/null; then
  rm -f "$build"/quenfix_*.deb
  (cd "$build" && cpack -G DEB >/dev/null 2>&1) || { echo "docs: cpack failed"; bad=1; }
  deb=$(ls "$build"/quenfix_*.deb 2>/dev/null | head -1)
  depends=$(dpkg-deb -f "$deb" Depends 2>/dev/null || true)
  # The OpenMP run time the build linked: libgomp (gcc) or LLVM's libomp (clang).
  omp=libgomp1
  ldd "$build/quenfix" | grep -q libomp && omp=libomp5
  # libheif, LibRaw and libexiv2 are the format modules' (loaded on use).
  for lib in libjpeg62-turbo libpng16-16 libopenjp2-7 libtiff6 libheif1 libraw20 libexiv2-27 $omp; do
    [[ $depends == *$lib* ]] || { echo "docs: the package does not depend on $lib: $depends"; bad=1; }
  done
  contents=$(dpkg-deb -c "$deb")
  for f in ./usr/bin/quenfix ./usr/lib/quenfix/quenfix-heif.so ./usr/lib/quenfix/quenfix-raw.so \
    ./usr/share/man/man1/quenfix.1.gz ./usr/share/doc/quenfix/copyright \
    ./usr/share/doc/quenfix/changelog.gz ./usr/share/bash-completion/completions/quenfix; do
    grep -q " $f$" <<<"$contents" || { echo "docs: the package lacks $f"; bad=1; }
  done
  ! grep -q ' \./usr/share/man/.*\.1$' <<<"$contents" || { echo "docs: the package holds an uncompressed man page"; bad=1; }
  # One version: the package's is the program's.
  program=$("$build/quenfix" -v | sed -n 's/^quenfix (command-line) version - v//p')
  [ "$(dpkg-deb -f "$deb" Version)" = "$program" ] || { echo "docs: the package's version is not the program's ($program)"; bad=1; }
else
  echo "docs: dpkg-shlibdeps (dpkg-dev) is not installed; the package is not built"
fi
[ $bad -eq 0 ] && echo "docs: man page, completion, install and package agree with the help"
exit $bad
