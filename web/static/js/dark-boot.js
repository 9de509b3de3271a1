// First script of stand-alone pages: dark theme before the first paint
// unless the stored choice is exactly "false" (nothing stored is dark).
(function () {
  var v = null;
  try { v = localStorage.getItem('mailquill-dark-mode'); } catch (e) {}
  if (v !== 'false') document.documentElement.classList.add('dark');
})();
