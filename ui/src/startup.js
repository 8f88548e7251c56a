// Page start-up.
import { state } from './state.js';

export function startPage() {
  const app = document.getElementById('app');
  app.innerHTML = '<div class="shell"><main class="panel" id="panel"></main></div>';
  state.activeTab = 'home';
}
