# Built-in sources of the distribution manifest. They are tried after the sources named by
# VANTORIX_DIST_MANIFEST_URLS and VANTORIX_DIST_MANIFEST_URL, in this order:
#   1. ${VANTORIX_DIST_SERVER_BASE}/dist-v2.1.15/manifest.json
#   2. ${VANTORIX_DIST_RELEASE_BASE}/<owner>/<repo>/releases/download/v2.1.15/manifest.json
#   3. ${VANTORIX_DIST_PROXY_BASE}/ followed by the whole address of entry 2
set(VANTORIX_DIST_SERVER_BASE "https://dist.example.invalid" CACHE STRING
    "Base address of the maker's distribution server")
set(VANTORIX_DIST_RELEASE_BASE "https://code.example.invalid" CACHE STRING
    "Base address of the code-hosting service that carries the distribution repository's releases")
set(VANTORIX_DIST_RELEASE_OWNER "vantorix" CACHE STRING "Owner of the distribution repository")
set(VANTORIX_DIST_RELEASE_REPO "vantorix-dist" CACHE STRING "Name of the distribution repository")
set(VANTORIX_DIST_PROXY_BASE "https://download-proxy.example.invalid" CACHE STRING
    "Base address of the download proxy that takes the full target address as its path")
list(APPEND VANTORIX_DEPLOYMENT_DEFINITIONS
  "VANTORIX_DIST_SERVER_BASE=\"${VANTORIX_DIST_SERVER_BASE}\""
  "VANTORIX_DIST_RELEASE_BASE=\"${VANTORIX_DIST_RELEASE_BASE}\""
  "VANTORIX_DIST_RELEASE_OWNER=\"${VANTORIX_DIST_RELEASE_OWNER}\""
  "VANTORIX_DIST_RELEASE_REPO=\"${VANTORIX_DIST_RELEASE_REPO}\""
  "VANTORIX_DIST_PROXY_BASE=\"${VANTORIX_DIST_PROXY_BASE}\"")
