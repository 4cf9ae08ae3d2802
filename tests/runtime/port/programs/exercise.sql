-- Tables, indexes, a trigger, a view, transactions with a rollback, common
-- table expressions, window functions, JSON, upsert and text functions, on
-- a database file where the test gives one (so journal, locks and syncs go
-- through the library).
.mode list
.headers on
CREATE TABLE item (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, kind TEXT, price REAL);
CREATE INDEX item_kind ON item (kind);
CREATE TABLE audit (item_id INTEGER, what TEXT);
CREATE TRIGGER item_priced AFTER UPDATE OF price ON item
  BEGIN INSERT INTO audit VALUES (new.id, printf('%s: %.2f -> %.2f', new.name, old.price, new.price)); END;
BEGIN;
WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500)
  INSERT INTO item (name, kind, price)
  SELECT printf('item-%03d', i), CASE i % 3 WHEN 0 THEN 'tool' WHEN 1 THEN 'part' ELSE 'kit' END, i * 1.25 FROM n;
COMMIT;
BEGIN;
DELETE FROM item;
ROLLBACK;
SELECT count(*) AS items, sum(price) AS total, min(name), max(name) FROM item;
SELECT kind, count(*), round(avg(price), 3) FROM item GROUP BY kind ORDER BY kind;
UPDATE item SET price = price * 2 WHERE id IN (7, 70, 700);
SELECT * FROM audit ORDER BY item_id;
CREATE VIEW top_tools AS
  SELECT name, price, rank() OVER (ORDER BY price DESC) AS place FROM item WHERE kind = 'tool';
SELECT * FROM top_tools WHERE place <= 3;
SELECT name, sum(price) OVER (PARTITION BY kind ORDER BY id ROWS 2 PRECEDING) AS running
  FROM item WHERE id BETWEEN 10 AND 15 ORDER BY id;
INSERT INTO item (name, kind, price) VALUES ('item-001', 'part', 99.5)
  ON CONFLICT (name) DO UPDATE SET price = excluded.price;
SELECT name, price FROM item WHERE name = 'item-001';
SELECT json_object('name', name, 'tags', json_array(kind, length(name))) FROM item WHERE id < 3;
SELECT json_extract('{"a": [1, {"b": "deep"}]}', '$.a[1].b'), json_group_array(id) FROM item WHERE id < 6;
SELECT upper('mixed Case'), substr('sqlite on an image', 11), replace('a-b-c', '-', '+'), hex(zeroblob(4)),
  instr('haystack', 'st'), trim('  padded  '), unicode('é'), char(72, 105);
SELECT date('2024-02-28', '+1 day'), strftime('%Y-%W', '2024-12-31'), julianday('2000-01-01') - julianday('1999-12-31');
SELECT typeof(1), typeof(1.5), typeof('x'), typeof(x'00'), typeof(NULL), 7 / 2, 7 % 3, 1e308 * 10, -9223372036854775808;
VACUUM;
PRAGMA integrity_check;
SELECT count(*) FROM item;
