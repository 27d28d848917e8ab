// A workload that keeps V8's compilers busy: many small functions, hot loops
// that get optimised, closures, classes, JSON and regular expressions, for
// about a second.
'use strict';

class Order {
  constructor(id, items) {
    this.id = id;
    this.items = items;
  }
  total() {
    return this.items.reduce((sum, item) => sum + item.price * item.quantity, 0);
  }
}

function makeOrders(count) {
  const orders = [];
  for (let i = 0; i < count; i++) {
    const items = [];
    for (let j = 0; j < 5; j++) items.push({ sku: `sku-${i}-${j}`, price: (i * 7 + j) % 97, quantity: j + 1 });
    orders.push(new Order(i, items));
  }
  return orders;
}

function roundTrip(orders) {
  return JSON.parse(JSON.stringify(orders)).map((o) => new Order(o.id, o.items));
}

function skus(orders) {
  const pattern = /^sku-(\d+)-(\d+)$/;
  let matched = 0;
  for (const order of orders) for (const item of order.items) if (pattern.test(item.sku)) matched++;
  return matched;
}

let checksum = 0;
for (let round = 0; round < 40; round++) {
  const orders = roundTrip(makeOrders(5000));
  orders.sort((a, b) => b.total() - a.total());
  checksum = (checksum + orders[0].total() + skus(orders)) % 1000003;
}
process.stdout.write(`${checksum}\n`);
