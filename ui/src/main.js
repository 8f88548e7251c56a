// The page script's entry: the bridge and the API client are loaded by their imports (the HTTP
// binding before anything else runs), then the page starts.
import './api.js';
import { startPage } from './startup.js';

startPage();
