// The template API: the list, a new project from a template, recategorise and delete a user
// template, save a project as a template and import an archive as one. Every template failure
// is answered through respond_template_error.
#pragma once

#include "core/fail.h"
#include "core/reply.h"
#include "core/request.h"

namespace quor {

struct AppState;

// The status of a template failure, chosen from its code alone: 500 for "template.copy",
// "template.store", "import.tempDir" and "template.removeFailed"; 403 for "template.builtin";
// 404 for "template.notFound"; 400 for every other code.
Reply respond_template_error(Fail fail);

// GET /api/templates: 200 with the JSON array of list_templates of the current library's store.
Reply handle_templates(AppState& state, Request& request);

// POST /api/templates/:id/use, body CreateBody: 201 {"id"} of the new library project, whose
// preferences are written whole with the template's engine ("xelatex" for user templates).
Reply handle_template_use(AppState& state, Request& request);

// PATCH /api/templates/:id, body TemplatePatch: sets the category of a user template, rewriting
// template.json through a temporary sibling and a rename. 200 {"ok":true}; 403
// "template.builtin" for a built-in, 400 "template.badCategory", 404 "template.notFound",
// 500 "template.store".
Reply handle_template_patch(AppState& state, Request& request);

// DELETE /api/templates/:id: removes a user template's folder (links themselves, never their
// targets) and, under the registry's lock, its open preview with both of its folders. 200
// {"ok":true}; 403 "template.builtin", 404 "template.notFound", 500 "template.removeFailed".
Reply handle_template_delete(AppState& state, Request& request);

// POST /api/p/:id/template, body CreateBody: 201 with the saved template's id, name and what the
// cleaning dropped; 404 "project.notFound", 403 "preview.readOnly" for a template preview.
Reply handle_template_save(AppState& state, Request& request);

// POST /api/templates/import?name=..., the archive as the raw body: 201 as the save.
Reply handle_template_import(AppState& state, Request& request);

}  // namespace quor
