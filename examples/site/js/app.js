// A shopping list kept in the browser's local storage.
"use strict";

const storageKey = "shopping-list";
const list = document.getElementById("items");
const summary = document.getElementById("summary");
const form = document.getElementById("add-form");
const nameInput = document.getElementById("item-name");

let items = load();

function load() {
  try {
    return JSON.parse(localStorage.getItem(storageKey)) || [];
  } catch (e) {
    return [];
  }
}

function save() {
  localStorage.setItem(storageKey, JSON.stringify(items));
}

function render() {
  list.replaceChildren(...items.map((item, index) => {
    const row = document.createElement("li");
    row.classList.toggle("done", item.done);

    const check = document.createElement("input");
    check.type = "checkbox";
    check.checked = item.done;
    check.addEventListener("change", () => { item.done = check.checked; update(); });

    const label = document.createElement("span");
    label.textContent = item.name;

    const remove = document.createElement("button");
    remove.className = "remove";
    remove.title = "Remove";
    remove.textContent = "\u00d7";
    remove.addEventListener("click", () => { items.splice(index, 1); update(); });

    row.append(check, label, remove);
    return row;
  }));
  const left = items.filter(item => !item.done).length;
  summary.textContent = items.length ? `${left} of ${items.length} still to buy` : "Nothing on the list yet.";
}

function update() {
  save();
  render();
}

form.addEventListener("submit", event => {
  event.preventDefault();
  const name = nameInput.value.trim();
  if (!name) return;
  items.push({ name, done: false });
  nameInput.value = "";
  update();
});

render();
