// Where the phone app's installation package is downloaded from: a build setting of the page
// (VITE_VANTORIX_PHONE_APP_URL), with an address that leads nowhere when the build sets none.
export const PHONE_APP_URL_FALLBACK = "https://mobrixa-app.invalid/mobrixa.apk";

export function phoneAppDownloadUrl(): string {
  try {
    const configured = import.meta.env.VITE_VANTORIX_PHONE_APP_URL;
    return typeof configured === "string" && configured.trim() ? configured.trim() : PHONE_APP_URL_FALLBACK;
  } catch {
    // A bundle made without the page's build tool has no `import.meta.env`.
    return PHONE_APP_URL_FALLBACK;
  }
}
