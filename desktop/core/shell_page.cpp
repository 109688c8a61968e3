/*
 * Prepares what a page needs inside the shell's window: script text and a rewrite of the HTML
 * itself. The scripts meet in window.__QUORLANE_SHELL__, which the bridge defines and the link
 * script looks up only when a link is clicked, so a click before it exists keeps its normal
 * effect. The rewrite is one pass that copies the page into a new string, drops old policy tags on
 * the way and inserts the new one last. It is a small tag scanner, not an HTML parser.
 */
#include "core/shell_page.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace quorlane::desktop {
namespace {

// A click may land on a text node or an element inside the link, so the handler climbs to the
// nearest A. preventDefault comes last: after an early return the browser still handles the click.
// The listener sits on document.body, which may not exist during loading, hence the wait for
// DOMContentLoaded.
constexpr std::string_view kBlankLinkScript = R"js((function () {
  function onClick(ev) {
    var el = ev.target instanceof Element ? ev.target : ev.target && ev.target.parentElement;
    while (el && el.tagName !== 'A') el = el.parentElement;
    if (!el) return;
    var href = el.href;
    if (typeof href !== 'string' || href === '' || el.target !== '_blank') return;
    if (!/^(https?:\/\/|mailto:|tel:)/.test(href)) return;
    if (!window.__QUORLANE_SHELL__) return;
    window.__QUORLANE_SHELL__.open(href);
    ev.preventDefault();
  }
  function attach() {
    document.body.addEventListener('click', onClick);
  }
  if (document.readyState === 'interactive' || document.readyState === 'complete') attach();
  else document.addEventListener('DOMContentLoaded', attach);
})();
)js";

// Runs inside a function with qwebchannel.js, so QWebChannel stays out of
// the page's globals.
constexpr std::string_view kBridgeWrapper = R"js(
  if (window.__QUORLANE_SHELL__) return;
  var shell = null;
  var waiting = [];
  var pending = {};
  var nextId = 1;
  function withShell(f) {
    if (shell) f(shell);
    else waiting.push(f);
  }
  function connect() {
    if (!(window.qt && window.qt.webChannelTransport)) return false;
    new QWebChannel(window.qt.webChannelTransport, function (channel) {
      shell = channel.objects.@OBJECT@;
      shell.answered.connect(function (id, ok, value) {
        var p = pending[id];
        if (!p) return;
        delete pending[id];
        if (ok) p.resolve(JSON.parse(value));
        else p.reject(new Error(value));
      });
      waiting.splice(0).forEach(function (f) { f(shell); });
    });
    return true;
  }
  if (!connect()) document.addEventListener('DOMContentLoaded', connect);
  window.__QUORLANE_SHELL__ = Object.freeze({
    open: function (url) {
      var href = String(url);
      withShell(function (s) { s.open(href); });
    },
    invoke: function (name) {
      var command = String(name);
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending[id] = { resolve: resolve, reject: reject };
        withShell(function (s) { s.invoke(command, id); });
      });
    },
  });
)js";

char lower(char c) {
  // tolower is undefined for most negative values, and a plain char holding a UTF-8 byte can be
  // negative.
  return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Only s is lowered, so prefix must be lower-case already. at must not exceed s.size(), or the
// unsigned subtraction wraps.
bool startsWithNoCase(std::string_view s, size_t at, std::string_view prefix) {
  if (s.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (lower(s[at + i]) != prefix[i]) return false;
  }
  return true;
}

size_t findNoCase(std::string_view s, size_t from, std::string_view needle) {
  for (size_t i = from; i + needle.size() <= s.size(); ++i) {
    if (startsWithNoCase(s, i, needle)) return i;
  }
  return std::string_view::npos;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

// A start tag named name at i: "<name" followed by a blank, "/" or ">".
bool tagAt(std::string_view s, size_t i, std::string_view name) {
  if (!startsWithNoCase(s, i, name)) return false;
  // The next character decides: "<head" matches in "<head>" but not in "<header>".
  size_t after = i + name.size();
  return after < s.size() && (isSpace(s[after]) || s[after] == '>' || s[after] == '/');
}

// The end of the tag opened at i, past its ">", minding quoted values.
size_t tagEnd(std::string_view s, size_t i) {
  // Holds the character that opened the current value, so content="b>c" does not end the tag at
  // its inner ">". A tag that never closes reaches to the end of s.
  char quote = 0;
  for (size_t j = i; j < s.size(); ++j) {
    if (quote) {
      if (s[j] == quote) quote = 0;
    } else if (s[j] == '"' || s[j] == '\'') {
      quote = s[j];
    } else if (s[j] == '>') {
      return j + 1;
    }
  }
  return s.size();
}

// The value of attribute name in the tag text, lower-cased.
std::optional<std::string> attribute(std::string_view tag, std::string_view name) {
  size_t i = tag.find_first_of(" \t\n\r\f");
  while (i != std::string_view::npos && i < tag.size()) {
    while (i < tag.size() && (isSpace(tag[i]) || tag[i] == '/')) ++i;
    size_t start = i;
    while (i < tag.size() && !isSpace(tag[i]) && tag[i] != '=' && tag[i] != '>' && tag[i] != '/') {
      ++i;
    }
    std::string key;
    for (char c : tag.substr(start, i - start)) key += lower(c);
    // The inner loops stop at ">" without passing it, so an empty key must end the search or the
    // outer loop would never advance.
    if (key.empty()) break;
    while (i < tag.size() && isSpace(tag[i])) ++i;
    std::string value;
    if (i < tag.size() && tag[i] == '=') {
      ++i;
      while (i < tag.size() && isSpace(tag[i])) ++i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        char q = tag[i++];
        size_t close = tag.find(q, i);
        // A value without its closing quote takes the rest of the tag; i then becomes tag.size() +
        // 1, which the bounds checks treat as the end.
        if (close == std::string_view::npos) close = tag.size();
        value = tag.substr(i, close - i);
        i = close + 1;
      } else {
        size_t vs = i;
        while (i < tag.size() && !isSpace(tag[i]) && tag[i] != '>') ++i;
        value = tag.substr(vs, i - vs);
      }
    }
    if (key == name) {
      std::transform(value.begin(), value.end(), value.begin(), lower);
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string PortScript(uint16_t port) {
  return fmt::format("window.__QUORLANE_PORT__ = {};", port);
}

std::string_view BlankLinkScript() {
  return kBlankLinkScript;
}

std::string BridgeScript(std::string_view qwebchannelJs) {
  std::string wrapper(kBridgeWrapper);
  // The marker is 8 characters long. The finished script enters fmt::format as an argument, so its
  // own braces are not read as placeholders.
  wrapper.replace(wrapper.find("@OBJECT@"), 8, kBridgeObject);
  return fmt::format("(function () {{\n{}\n{}}})();\n", qwebchannelJs, wrapper);
}

std::string WithShellPolicy(std::string_view html) {
  std::string out;
  out.reserve(html.size() + kContentSecurityPolicy.size() + 64);
  const std::string meta = fmt::format(
      R"(<meta http-equiv="Content-Security-Policy" content="{}">)", kContentSecurityPolicy);
  // Where the policy goes: right after <head>, else after <html>, else first.
  std::optional<size_t> afterHead, afterHtml;
  size_t i = 0;
  // Everything in html before copied is already in out or was dropped on purpose; i is only the
  // scan position and may run ahead.
  size_t copied = 0;
  while (i < html.size()) {
    size_t lt = html.find('<', i);
    if (lt == std::string_view::npos) break;
    if (html.compare(lt, 4, "<!--") == 0) {
      size_t close = html.find("-->", lt + 4);
      i = close == std::string_view::npos ? html.size() : close + 3;
      continue;
    }
    if (tagAt(html, lt, "<script") || tagAt(html, lt, "<style")) {
      bool script = tagAt(html, lt, "<script");
      size_t close = findNoCase(html, tagEnd(html, lt), script ? "</script" : "</style");
      // A "<" in a script or style body opens no tag, so the body is skipped whole. Adding 2 steps
      // over "</" of the closing tag.
      i = close == std::string_view::npos ? html.size() : close + 2;
      continue;
    }
    size_t end = tagEnd(html, lt);
    if (tagAt(html, lt, "<meta") &&
        attribute(html.substr(lt, end - lt), "http-equiv") == "content-security-policy") {
      out.append(html.substr(copied, lt - copied));
      copied = end;
    } else if (!afterHead && tagAt(html, lt, "<head")) {
      out.append(html.substr(copied, end - copied));
      copied = end;
      // Kept as an offset in out, not html, so policy tags removed earlier do not shift it and
      // later text lands behind it.
      afterHead = out.size();
    } else if (!afterHtml && !afterHead && tagAt(html, lt, "<html")) {
      out.append(html.substr(copied, end - copied));
      copied = end;
      afterHtml = out.size();
    }
    i = end;
  }
  out.append(html.substr(copied));
  size_t at = afterHead ? *afterHead : afterHtml ? *afterHtml : 0;
  // The insert waits for the end of the scan, because only then is it known whether a head follows
  // the html tag.
  out.insert(at, meta);
  return out;
}

}  // namespace quorlane::desktop
