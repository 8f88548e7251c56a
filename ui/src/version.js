// Version texts and what a version manifest offers, without any input or output of their own.

// Each dotted piece reads like parseInt: leading digits count, anything else (a letter first, a
// sign, a negative value) counts as 0, so "0.2.0-beta" is 0.2.0 and "v1.2" is 0.2.
export function parseVersion(text) {
  return String(text ?? '').trim().split('.').map((piece) => {
    const n = parseInt(piece, 10);
    return Number.isFinite(n) && n > 0 ? n : 0;
  });
}

// Missing places count as 0, so 1.2 and 1.2.0 are the same version.
export function isNewerVersion(a, b) {
  const x = parseVersion(a);
  const y = parseVersion(b);
  for (let i = 0; i < Math.max(x.length, y.length); i += 1) {
    const p = x[i] ?? 0;
    const q = y[i] ?? 0;
    if (p !== q) return p > q;
  }
  return false;
}

const isRecord = (value) => typeof value === 'object' && value !== null && !Array.isArray(value);

// The update a manifest offers over the own version, or null when there is none to take. Throws
// when the manifest is broken in a way that makes the check itself fail. The order of the tests
// matters: an empty digest means "nothing to take" even without a version name.
export function updateFromManifest(manifest, ownVersion) {
  if (!isRecord(manifest)) throw new TypeError('манифест не объект');
  const { sha256 } = manifest;
  if (typeof sha256 !== 'string' || sha256 === '') return null;
  const version = manifest.latestVersionName;
  if (typeof version !== 'string') throw new TypeError('в манифесте нет версии');
  if (!isNewerVersion(version, ownVersion)) return null;
  const url = manifest.downloadUrl;
  if (typeof url !== 'string') throw new TypeError('в манифесте нет ссылки');
  if (!url.endsWith('.exe')) return null;
  const update = {
    version,
    url,
    sha256,
    notes: typeof manifest.releaseNotes === 'string' ? manifest.releaseNotes : '',
  };
  if (isRecord(manifest.update)) update.seamless = manifest.update;
  return update;
}

// Whether parts downloaded for one update may be installed for another.
export function samePartsOf(a, b) {
  if (!a || !b || !a.seamless || !b.seamless) return false;
  return a.version === b.version
    && a.seamless.appSha256 === b.seamless.appSha256
    && a.seamless.serviceSha256 === b.seamless.serviceSha256;
}
