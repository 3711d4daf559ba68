#pragma once

// libcurl, loaded when the program first needs it rather than when it
// starts: the library and the two dozen it brings (Kerberos, LDAP, SSH,
// RTMP with GnuTLS, IDN) cost every start about 6 ms of loading, and a
// start sends no request. The program is not linked with it; every call
// goes through these functions, which load "libcurl.so.4" once per process
// (and run curl_global_init). Where it cannot be loaded each function fails
// as libcurl fails (null, CURLE_FAILED_INIT, CURLM_INTERNAL_ERROR,
// CURLSHE_NOT_BUILT_IN, CURLUE_OUT_OF_MEMORY) and `load_error` says why.

#include <curl/curl.h>

#include <string>

namespace tarsk::base::http::curl {

// The functions of the library used here, as its header declares them.
// clang-format off
// (clang-format rewraps this list differently on each pass.)
#define TARSK_CURL_FUNCTIONS(X)                                                       \
  X(global_init) X(easy_init) X(easy_cleanup) X(easy_setopt) X(easy_getinfo)          \
  X(easy_pause) X(easy_strerror) X(multi_init) X(multi_cleanup) X(multi_setopt)       \
  X(multi_add_handle) X(multi_remove_handle) X(multi_assign) X(multi_socket_action)   \
  X(multi_info_read) X(multi_strerror) X(share_init) X(share_setopt) X(share_cleanup) \
  X(slist_append) X(slist_free_all) X(free) X(url) X(url_cleanup) X(url_set)          \
  X(url_get) X(url_strerror) X(version_info) X(easy_duphandle)
// clang-format on

struct Library {
#define TARSK_CURL_POINTER(name) decltype(&::curl_##name) name = nullptr;
  TARSK_CURL_FUNCTIONS(TARSK_CURL_POINTER)
#undef TARSK_CURL_POINTER
};

// The loaded library, or null when it could not be loaded.
const Library* library();
// Why it could not be loaded; empty while it could.
std::string load_error();

inline CURL* easy_init() {
  const Library* l = library();
  return l != nullptr ? l->easy_init() : nullptr;
}
inline CURL* easy_duphandle(CURL* easy) {
  const Library* l = library();
  return l != nullptr ? l->easy_duphandle(easy) : nullptr;
}
inline void easy_cleanup(CURL* easy) {
  if (const Library* l = library()) l->easy_cleanup(easy);
}
template <typename T>
CURLcode easy_setopt(CURL* easy, CURLoption option, T value) {
  const Library* l = library();
  return l != nullptr ? l->easy_setopt(easy, option, value) : CURLE_FAILED_INIT;
}
template <typename T>
CURLcode easy_getinfo(CURL* easy, CURLINFO info, T* out) {
  const Library* l = library();
  return l != nullptr ? l->easy_getinfo(easy, info, out) : CURLE_FAILED_INIT;
}
inline CURLcode easy_pause(CURL* easy, int bitmask) {
  const Library* l = library();
  return l != nullptr ? l->easy_pause(easy, bitmask) : CURLE_FAILED_INIT;
}
const char* easy_strerror(CURLcode code);

inline CURLM* multi_init() {
  const Library* l = library();
  return l != nullptr ? l->multi_init() : nullptr;
}
inline CURLMcode multi_cleanup(CURLM* multi) {
  const Library* l = library();
  return l != nullptr ? l->multi_cleanup(multi) : CURLM_INTERNAL_ERROR;
}
template <typename T>
CURLMcode multi_setopt(CURLM* multi, CURLMoption option, T value) {
  const Library* l = library();
  return l != nullptr ? l->multi_setopt(multi, option, value) : CURLM_INTERNAL_ERROR;
}
inline CURLMcode multi_add_handle(CURLM* multi, CURL* easy) {
  const Library* l = library();
  return l != nullptr ? l->multi_add_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}
inline CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) {
  const Library* l = library();
  return l != nullptr ? l->multi_remove_handle(multi, easy) : CURLM_INTERNAL_ERROR;
}
inline CURLMcode multi_assign(CURLM* multi, curl_socket_t socket, void* data) {
  const Library* l = library();
  return l != nullptr ? l->multi_assign(multi, socket, data) : CURLM_INTERNAL_ERROR;
}
inline CURLMcode multi_socket_action(CURLM* multi, curl_socket_t socket, int mask, int* running) {
  const Library* l = library();
  return l != nullptr ? l->multi_socket_action(multi, socket, mask, running) : CURLM_INTERNAL_ERROR;
}
inline CURLMsg* multi_info_read(CURLM* multi, int* left) {
  const Library* l = library();
  return l != nullptr ? l->multi_info_read(multi, left) : nullptr;
}
const char* multi_strerror(CURLMcode code);

inline CURLSH* share_init() {
  const Library* l = library();
  return l != nullptr ? l->share_init() : nullptr;
}
template <typename T>
CURLSHcode share_setopt(CURLSH* share, CURLSHoption option, T value) {
  const Library* l = library();
  return l != nullptr ? l->share_setopt(share, option, value) : CURLSHE_NOT_BUILT_IN;
}
inline CURLSHcode share_cleanup(CURLSH* share) {
  const Library* l = library();
  return l != nullptr ? l->share_cleanup(share) : CURLSHE_NOT_BUILT_IN;
}

inline curl_slist* slist_append(curl_slist* list, const char* text) {
  const Library* l = library();
  return l != nullptr ? l->slist_append(list, text) : nullptr;
}
inline void slist_free_all(curl_slist* list) {
  if (const Library* l = library()) l->slist_free_all(list);
}
inline void free(void* p) {
  if (const Library* l = library()) l->free(p);
}

inline CURLU* url() {
  const Library* l = library();
  return l != nullptr ? l->url() : nullptr;
}
inline void url_cleanup(CURLU* handle) {
  if (const Library* l = library()) l->url_cleanup(handle);
}
inline CURLUcode url_set(CURLU* handle, CURLUPart part, const char* text, unsigned flags) {
  const Library* l = library();
  return l != nullptr ? l->url_set(handle, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}
inline CURLUcode url_get(CURLU* handle, CURLUPart part, char** text, unsigned flags) {
  const Library* l = library();
  return l != nullptr ? l->url_get(handle, part, text, flags) : CURLUE_OUT_OF_MEMORY;
}
const char* url_strerror(CURLUcode code);

inline curl_version_info_data* version_info(CURLversion age) {
  const Library* l = library();
  return l != nullptr ? l->version_info(age) : nullptr;
}

}  // namespace tarsk::base::http::curl
