// The update flow (placeholder): no update is ever found.
export function renderUpdateBar() {
  const bar = document.getElementById('update-bar');
  if (bar) bar.innerHTML = '';
}

export async function checkForUpdate() {
  return { state: 'fresh' };
}

export async function applyUpdate() {}

export async function afterUpdateRestart() {}
