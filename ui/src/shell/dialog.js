// The file-dialog binding: the native open-file dialog. Answers the chosen path or null.
import { invoke } from './core.js';

export async function open(options = {}) {
  return invoke('shell:dialog.open', {
    options: {
      multiple: false,
      title: options.title ?? '',
      filters: options.filters ?? [],
    },
  });
}
