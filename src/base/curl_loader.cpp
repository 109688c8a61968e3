// libcurl is opened on the first transfer, not when the program starts: it
// brings two dozen libraries of its own (TLS, Kerberos, LDAP, SSH, RTMP)
// whose loading took some 40% of the start-up of every command, and many
// runs of a command never make a transfer. These are the entry points
// http_client.cpp calls, each handing on to the library's own; nothing links
// libcurl itself.

#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

#ifndef QUORLANE_CURL_LIBRARY
#error "QUORLANE_CURL_LIBRARY must name libcurl's shared library"
#endif

namespace {

struct Curl {
  CURLcode (*globalInit)(long) = nullptr;
  CURL* (*easyInit)() = nullptr;
  CURLcode (*easySetopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easyPerform)(CURL*) = nullptr;
  CURLcode (*easyGetinfo)(CURL*, CURLINFO, ...) = nullptr;
  void (*easyCleanup)(CURL*) = nullptr;
  const char* (*easyStrerror)(CURLcode) = nullptr;
  curl_slist* (*slistAppend)(curl_slist*, const char*) = nullptr;
  void (*slistFreeAll)(curl_slist*) = nullptr;
};

template <class F>
bool bind(void* lib, const char* name, F& f) {
  f = reinterpret_cast<F>(::dlsym(lib, name));
  return f != nullptr;
}

// All entry points, or none when the library or one of them is missing (the
// client then reports that libcurl cannot be initialised). The library stays
// open for good.
const Curl& lib() {
  static const Curl loaded = [] {
    Curl c;
    void* h = ::dlopen(QUORLANE_CURL_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!h) return c;
    const bool all =
        bind(h, "curl_global_init", c.globalInit) && bind(h, "curl_easy_init", c.easyInit) &&
        bind(h, "curl_easy_setopt", c.easySetopt) && bind(h, "curl_easy_perform", c.easyPerform) &&
        bind(h, "curl_easy_getinfo", c.easyGetinfo) &&
        bind(h, "curl_easy_cleanup", c.easyCleanup) &&
        bind(h, "curl_easy_strerror", c.easyStrerror) &&
        bind(h, "curl_slist_append", c.slistAppend) &&
        bind(h, "curl_slist_free_all", c.slistFreeAll);
    return all ? c : Curl{};
  }();
  return loaded;
}

}  // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return lib().globalInit ? lib().globalInit(flags) : CURLE_FAILED_INIT;
}

// The calls below come only after a curl_global_init that succeeded, with a
// handle or list the library made.
CURL* curl_easy_init() {
  return lib().easyInit ? lib().easyInit() : nullptr;
}

// The option's number says the type of its one argument.
CURLcode curl_easy_setopt(CURL* curl, CURLoption option, ...) {
  va_list ap;
  va_start(ap, option);
  CURLcode rc;
  if (option < CURLOPTTYPE_OBJECTPOINT) {
    rc = lib().easySetopt(curl, option, va_arg(ap, long));
  } else if (option < CURLOPTTYPE_FUNCTIONPOINT) {
    rc = lib().easySetopt(curl, option, va_arg(ap, void*));
  } else if (option < CURLOPTTYPE_OFF_T) {
    rc = lib().easySetopt(curl, option, va_arg(ap, void (*)()));
  } else if (option < CURLOPTTYPE_BLOB) {
    rc = lib().easySetopt(curl, option, va_arg(ap, curl_off_t));
  } else {
    rc = lib().easySetopt(curl, option, va_arg(ap, void*));
  }
  va_end(ap);
  return rc;
}

CURLcode curl_easy_perform(CURL* curl) {
  return lib().easyPerform(curl);
}

// Every kind of information is written through a pointer.
CURLcode curl_easy_getinfo(CURL* curl, CURLINFO info, ...) {
  va_list ap;
  va_start(ap, info);
  CURLcode rc = lib().easyGetinfo(curl, info, va_arg(ap, void*));
  va_end(ap);
  return rc;
}

void curl_easy_cleanup(CURL* curl) {
  lib().easyCleanup(curl);
}

const char* curl_easy_strerror(CURLcode code) {
  return lib().easyStrerror ? lib().easyStrerror(code) : "libcurl is not available";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return lib().slistAppend ? lib().slistAppend(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (lib().slistFreeAll) lib().slistFreeAll(list);
}

}  // extern "C"
