#!/usr/bin/env bash
# The caller's guide's C# class as a caller copies it: compiled with Mono's mcs at C# 5 (what PowerShell 5.1's
# Add-Type compiles), its WriteInstructionFile run by Linux Mono into the folder of a Quiven.exe (a folder named
# with letters outside ASCII and a blank), the bytes checked (a UTF-8 byte-order mark, CR LF after every line, the
# paths in UTF-8, although Mono's Environment.NewLine here is LF), then the real Quiven.exe under Wine carries the
# file out: the notice is answered, the target replaced by the new version and that started.
#   csharp-example-test.sh MCS MONO QUIVENUPDATE_CS WRITER_CS WINE_RUN QUIVEN_EXE HELPERS_DIR WORK_DIR
set -euo pipefail
mcs=$1 mono=$2 class=$3 writer=$4 wine_run=$5 quiven=$6 helpers=$7 work=$8
export LANG=C.UTF-8

rm -rf "$work"
mkdir -p "$work"
"$mcs" -langversion:5 -warnaserror -out:"$work/CSharpWriter.exe" "$class" "$writer"

app="$work/Exemplo Atualização"
program=QvCSharpApp.exe
mkdir -p "$app/update" "$work/watch"
cp "$quiven" "$app/Quiven.exe"
cp "$helpers/GuideAppV1.exe" "$app/$program"
cp "$helpers/GuideAppV2.exe" "$app/update/$program"
windows_path() { printf 'Z:%s' "${1//\//\\}"; }
win_app=$(windows_path "$app")

"$mono" "$work/CSharpWriter.exe" "$app/Quiven.lst" "$win_app\\update\\$program" "$win_app\\$program"
python3 - "$app/Quiven.lst" "$win_app" "$program" <<'PY'
import sys
path, folder, program = sys.argv[1:4]
expected = b"\xef\xbb\xbf" + (f"[OR]{folder}\\update\\{program}\r\n[DE]{folder}\\{program}\r\n"
                              "[K]\r\n[V]\r\n[R]\r\n").encode("utf-8")
actual = open(path, "rb").read()
if actual != expected:
    sys.exit(f"Quiven.lst as the class wrote it:\n{actual!r}\nexpected:\n{expected!r}")
print("Quiven.lst: UTF-8 with its mark, CR LF, the paths as given")
PY

# The watcher answers the notice at once (the picture it would wait for is "taken" already) and says what it read.
touch "$work/watch/screenshot.done"
"$wine_run" "$helpers/NoticeWatcher.exe" "$(windows_path "$work/watch")" &
watcher=$!
set +e
"$wine_run" "$app/Quiven.exe"
code=$?
set -e
wait "$watcher" || { echo "no notice was answered"; exit 1; }
[ "$code" -eq 0 ] || { echo "Quiven ended with $code"; exit 1; }
grep -q "Vamos fazer um update do $program" "$work/watch/notice.txt" || { echo "not the notice"; exit 1; }
[ ! -e "$app/Quiven.lst" ] || { echo "Quiven left its instruction file"; exit 1; }
cmp "$app/$program" "$app/update/$program" || { echo "the target was not replaced"; exit 1; }
# R started the new version: it records "<major> <process id>" and exits.
for _ in $(seq 1 300); do
  grep -q '^2 ' "$app/$program.starts" 2>/dev/null && break
  sleep 0.2
done
grep -q '^2 ' "$app/$program.starts" || { echo "the new version was not started"; exit 1; }
echo "carried out by Quiven: the target replaced, the new version started"
