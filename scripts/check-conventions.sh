#!/usr/bin/env bash
# The mechanical rules of docs/conventions.md, checked over the product's
# sources (tests, fixtures and fakes aside), so that the page and the code
# cannot drift apart. Each rule prints the lines that break it. Every rule
# first shows it finds a line that breaks it and passes one that keeps it,
# so a pattern that can no longer match fails here, not silently.
set -u
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root" || exit 2

files=$(find src cmd desktop -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' \) \
  ! -name '*_test.cpp' ! -name '*fixture*' ! -name 'test_*' | sort)
failed=0

# rule TEXT PATTERN BREAKS KEEPS [EXEMPT]: no product line matches the
# Perl pattern (lines of files matching EXEMPT aside, and comment lines).
rule() {
  local what=$1 pattern=$2 breaks=$3 keeps=$4 exempt=${5:-'^$'}
  if ! grep -qP -- "$pattern" <<<"$breaks" || grep -qP -- "$pattern" <<<"$keeps"; then
    printf 'conventions: the check for %s no longer tells %q from %q\n' "$what" "$breaks" "$keeps"
    failed=1
    return
  fi
  local found
  found=$(xargs -r grep -nP -- "$pattern" <<<"$files" | grep -vP -- "$exempt" |
    grep -vP '^[^:]+:\d+:\s*//')
  if [[ -n $found ]]; then
    printf 'conventions: %s:\n%s\n' "$what" "$found"
    failed=1
  fi
}

rule "outside JSON parsed with nlohmann directly, not base::json::Parse" \
  '\bjson::parse\s*\(' \
  'auto doc = nlohmann::json::parse(body, nullptr, false);' \
  'auto doc = base::json::Parse(body);' \
  '^src/base/json'

rule "(void) on a store write" \
  '\(void\)\s*\(?\*?\s*(st|st_|store|store_|store\(\))\s*(\.|->)\s*(?!Close\b)[A-Z]' \
  '(void)store_.SetRunStatus(id, "failed");' \
  '(void)st->Close();'

rule "an unbounded DELETE on tasks, runs or task_prs" \
  '(?i)DELETE\s+FROM\s+"?(tasks|runs|task_prs)"?\b(?![^"]*\bWHERE\b)' \
  'TRY(db.Exec("DELETE FROM task_prs"));' \
  'TRY(ExecBound(*db_, "DELETE FROM runs WHERE task_id = ?", id));'

rule "REPLACE on tasks, runs or task_prs" \
  '(?i)\bREPLACE\s+INTO\s+"?(tasks|runs|task_prs)\b' \
  '"INSERT OR REPLACE INTO task_prs (task_id, repo) VALUES (?, ?)"' \
  '"INSERT INTO task_prs (task_id, repo) VALUES (?, ?) ON CONFLICT DO UPDATE SET repo = 1"'

rule "std::regex in the product" \
  '\bstd::regex\b|#include\s*<regex>' \
  'static const std::regex kName("[a-z]+");' \
  'static const std::string kName = "regex";'

rule "a null check written around a logger (log::Info, Warn and Error take it null)" \
  '(\bif \(|&& |\|\| )logger_?\)|\blogger_? &&' \
  'if (!st && logger) {' \
  'if (!logger) return;' \
  '^src/log/'

exit $failed
