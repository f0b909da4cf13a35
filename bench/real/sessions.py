# Two editing sessions in Blender, run in background mode:
#
#   blender -b --factory-startup --python-exit-code 1 --python sessions.py -- MODELS OUT
#
# Each session builds a scene from the test models under MODELS (OBJ, PLY and
# STL files of the assimp test suite), subdivides them to a realistic size and
# saves it, then edits and saves the same file again, one edit a save, as a
# user at work would. After every save the file is copied to
# OUT/<session>_<nn>.blend, and OUT/saves.txt gets one line per save:
# "<session> <nn> <what the save changed>". The saves are uncompressed, as
# Blender writes them by default.
import math
import os
import random
import shutil
import sys

import bmesh
import bpy

models, out = sys.argv[sys.argv.index("--") + 1:][:2]
os.makedirs(out, exist_ok=True)
log = open(os.path.join(out, "saves.txt"), "w")


def fresh_scene():
    bpy.ops.wm.read_factory_settings(use_empty=True)
    bpy.context.preferences.filepaths.save_version = 0
    bpy.context.preferences.filepaths.use_file_compression = False


def import_model(rel, name, location, levels, scale=1.0):
    path = os.path.join(models, rel)
    before = set(bpy.data.objects)
    if rel.endswith(".obj"):
        bpy.ops.wm.obj_import(filepath=path)
    elif rel.endswith(".ply"):
        bpy.ops.import_mesh.ply(filepath=path)
    else:
        bpy.ops.import_mesh.stl(filepath=path)
    new = [o for o in bpy.data.objects if o not in before and o.type == "MESH"]
    obj = new[0]
    for extra in new[1:]:
        bpy.data.objects.remove(extra)
    obj.name = name
    obj.data.name = name + "_mesh"
    obj.location = location
    obj.scale = (scale, scale, scale)
    if levels:
        bpy.context.view_layer.objects.active = obj
        mod = obj.modifiers.new("Subdivision", "SUBSURF")
        mod.levels = levels
        mod.render_levels = levels
        bpy.ops.object.modifier_apply(modifier=mod.name)
    return obj


def move(name, dx, dy, dz):
    o = bpy.data.objects[name]
    o.location = (o.location.x + dx, o.location.y + dy, o.location.z + dz)
    o.rotation_euler.z += 0.3


def edit_vertices(name, count, rng):
    # A brush stroke: the `count` vertices nearest a random one are pushed
    # out along their normals with a smooth falloff.
    mesh = bpy.data.objects[name].data
    centre = mesh.vertices[rng.randrange(len(mesh.vertices))].co.copy()
    near = sorted(range(len(mesh.vertices)), key=lambda i: (mesh.vertices[i].co - centre).length_squared)[:count]
    reach = max((mesh.vertices[near[-1]].co - centre).length, 1e-6)
    for i in near:
        v = mesh.vertices[i]
        falloff = 1.0 - (v.co - centre).length / reach
        v.co += v.normal * (0.05 * reach * falloff * falloff)
    mesh.update()


def set_materials(names, rng):
    for k, name in enumerate(names):
        obj = bpy.data.objects[name]
        mat = bpy.data.materials.new("Paint_%s_%d" % (name, k))
        mat.use_nodes = True
        bsdf = mat.node_tree.nodes.get("Principled BSDF")
        bsdf.inputs["Base Color"].default_value = (rng.random(), rng.random(), rng.random(), 1.0)
        bsdf.inputs["Roughness"].default_value = rng.random()
        bsdf.inputs["Metallic"].default_value = rng.choice([0.0, 1.0])
        mat.diffuse_color = bsdf.inputs["Base Color"].default_value
        obj.data.materials.clear()
        obj.data.materials.append(mat)


def subdivide(name, cuts):
    mesh = bpy.data.objects[name].data
    bm = bmesh.new()
    bm.from_mesh(mesh)
    bmesh.ops.subdivide_edges(bm, edges=bm.edges[:], cuts=cuts, use_grid_fill=True)
    bm.to_mesh(mesh)
    bm.free()
    mesh.update()


def delete(name):
    obj = bpy.data.objects[name]
    mesh = obj.data
    bpy.data.objects.remove(obj)
    bpy.data.meshes.remove(mesh)


class Session:
    def __init__(self, label):
        self.label = label
        self.path = os.path.join(out, "session_%s.blend" % label)
        self.count = 0

    def save(self, what):
        bpy.ops.wm.save_mainfile(filepath=self.path, compress=False)
        shutil.copyfile(self.path, os.path.join(out, "%s_%02d.blend" % (self.label, self.count)))
        log.write("%s %02d %s\n" % (self.label, self.count, what))
        log.flush()
        self.count += 1


def session_a():
    fresh_scene()
    rng = random.Random(11)
    s = Session("A")
    import_model("OBJ/WusonOBJ.obj", "Wuson", (0, 0, 0), 3)
    import_model("OBJ/regr01.obj", "Regr", (6, 0, 0), 3, 0.05)
    import_model("OBJ/spider.obj", "Spider", (-6, 0, 0), 3, 0.1)
    import_model("STL/Wuson.stl", "WusonCast", (0, 6, 0), 3)
    import_model("STL/sphereWithHole.stl", "Shell", (0, -6, 0), 4)
    s.save("scene of five subdivided test models")
    move("Spider", 1.5, -0.5, 0.2)
    s.save("move one object")
    edit_vertices("Wuson", 300, rng)
    s.save("edit 300 vertices")
    set_materials(["Wuson", "Regr", "Spider"], rng)
    s.save("materials of three objects")
    import_model("PLY/Wuson.ply", "WusonScan", (6, 6, 0), 2)
    s.save("add an object")
    subdivide("Shell", 1)
    s.save("subdivide an object")
    edit_vertices("Regr", 300, rng)
    s.save("edit 300 vertices of another object")
    delete("WusonCast")
    s.save("delete an object")
    move("Wuson", 0.0, 2.0, 0.0)
    set_materials(["Shell"], rng)
    s.save("move an object, material of another")


def session_b():
    fresh_scene()
    rng = random.Random(23)
    s = Session("B")
    for k in range(4):
        angle = k * math.pi / 2
        import_model("STL/Spider_binary.stl", "Spider%d" % k, (8 * math.cos(angle), 8 * math.sin(angle), 0), 3, 0.1)
    import_model("PLY/Wuson.ply", "Wuson", (0, 0, 0), 3)
    import_model("OBJ/regr01.obj", "Regr", (0, 0, 4), 2, 0.05)
    s.save("scene of six subdivided test models")
    edit_vertices("Wuson", 300, rng)
    s.save("edit 300 vertices")
    import_model("STL/sphereWithHole.stl", "Shell", (0, -12, 0), 4)
    s.save("add an object")
    move("Spider2", -0.7, 0.4, 0.0)
    s.save("move one object")
    delete("Spider3")
    s.save("delete an object")
    set_materials(["Spider0", "Spider1", "Spider2", "Wuson"], rng)
    s.save("materials of four objects")
    subdivide("Regr", 1)
    s.save("subdivide an object")
    edit_vertices("Spider1", 300, rng)
    s.save("edit 300 vertices of another object")
    import_model("OBJ/WusonOBJ.obj", "WusonCopy", (12, 0, 0), 2)
    move("Regr", 0.0, 0.0, 1.0)
    s.save("add an object and move another")


session_a()
session_b()
log.close()
for name in os.listdir(out):
    if name.startswith("session_"):
        os.remove(os.path.join(out, name))
