# Built-in source of the launcher's release manifest: "launcher.json" attached to the release
# v<version> of the product's repository on a code-hosting service,
#   ${VANTORIX_LAUNCHER_UPDATE_RELEASE_BASE}/<owner>/<repo>/releases/download/v<version>/launcher.json
# VANTORIX_LAUNCHER_UPDATE_URL replaces it at run time.
set(VANTORIX_LAUNCHER_UPDATE_RELEASE_BASE "https://code.example.invalid" CACHE STRING
    "Base address of the code-hosting service that carries the launcher's releases")
set(VANTORIX_LAUNCHER_UPDATE_OWNER "vantorix" CACHE STRING "Owner of the launcher's repository")
set(VANTORIX_LAUNCHER_UPDATE_REPO "vantorix-launcher" CACHE STRING "Name of the launcher's repository")
list(APPEND VANTORIX_DEPLOYMENT_DEFINITIONS
  "VANTORIX_LAUNCHER_UPDATE_DEFAULT_URL=\"${VANTORIX_LAUNCHER_UPDATE_RELEASE_BASE}/${VANTORIX_LAUNCHER_UPDATE_OWNER}/${VANTORIX_LAUNCHER_UPDATE_REPO}/releases/download/v${PROJECT_VERSION}/launcher.json\"")
