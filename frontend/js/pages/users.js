// Users: the service's plain list of user names, to list and add. The
// service keeps every name it was given: a user is never changed or removed.
import { h, replace, field, setFieldError } from '../dom.js';
import { endpoints, get, post } from '../api.js';
import { messageBox, showError, showMessages, hideMessages, placeError, pageHeader, sectionCard } from '../ui.js';

export async function render(main, _params, notice = null) {
  const box = messageBox();
  const body = h('div', {}, h('p', { class: 'muted' }, 'Loading the users…'));
  const name = h('input', { type: 'text', autocomplete: 'off', required: true });
  const nameRow = field('User name', name, { hint: 'Such as a colleague’s login or initials. Names are kept exactly as written.' });
  const add = h('button', { type: 'submit', class: 'primary' }, 'Add the user');
  const addBox = messageBox();
  const form = h('form', { class: 'add-user' }, nameRow, h('div', { class: 'actions' }, add, addBox));
  name.addEventListener('input', () => setFieldError(nameRow, ''));
  form.addEventListener('submit', async (e) => {
    e.preventDefault();
    hideMessages(box);  // the notice of the last user added
    hideMessages(addBox);
    if (!name.value.trim()) {
      setFieldError(nameRow, 'Enter a user name.');
      name.focus();
      return;
    }
    add.disabled = true;
    try {
      const user = await post(endpoints.users, { json: { username: name.value } });
      render(main, [], `Added the user “${user.username}”.`);
    } catch (error) {
      placeError(error, addBox, { username: nameRow }, { 400: nameRow, 409: nameRow });
    } finally {
      add.disabled = false;
    }
  });
  replace(main,
    pageHeader('Users', 'The people who use this service. Batches may name the user who started them.'),
    box, sectionCard('Add a user', form), body);
  if (notice) showMessages(box, notice, 'success');

  let users;
  try {
    users = await get(endpoints.users);
  } catch (error) {
    replace(body);
    showError(box, error);
    return;
  }
  if (!users.length) {
    replace(body, sectionCard('No users yet', h('p', {}, 'Add the first user above.')));
    return;
  }
  replace(body, sectionCard(`${users.length === 1 ? 'One user' : `${users.length} users`}`,
    h('table', { class: 'data' },
      h('caption', { class: 'visually-hidden' }, 'Users'),
      h('thead', {}, h('tr', {}, ['Name', 'Number'].map((t) => h('th', { scope: 'col' }, t)))),
      h('tbody', {}, users.map((u) => h('tr', {}, h('th', { scope: 'row' }, u.username), h('td', {}, String(u.id)))))),
    h('p', { class: 'hint' }, 'The service keeps every user name it is given; names cannot be changed or removed.')));
}
