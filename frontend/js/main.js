// Entry point: registers the pages and starts the router.
import { addPage, start } from './router.js';
import * as validate from './pages/validate.js';
import * as rulesets from './pages/rulesets.js';
import * as batch from './pages/batch.js';
import * as watchFolders from './pages/watch_folders.js';
import * as resultHistory from './pages/history.js';
import * as users from './pages/users.js';
import * as support from './pages/support.js';

addPage('validate', 'Validate a PDF', validate);
addPage('rulesets', 'Rule sets', rulesets);
addPage('batch', 'Batch', batch);
addPage('history', 'History', resultHistory);
addPage('watch-folders', 'Watch folders', watchFolders);
addPage('users', 'Users', users);
addPage('support', 'Support', support);

start(document.getElementById('main'));
