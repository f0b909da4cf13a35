# frozen_string_literal: true

require_relative "test_helper"

class SurfaceTest < Minitest::Test
  include TempFiles

  def test_module_and_its_five_methods
    assert_instance_of Module, NativeCore
    expected = {create_delta: 3, apply_delta: 3, geometry_sha256: 1, available?: 0, version: 0}
    assert_equal expected.keys.sort, NativeCore.singleton_methods.sort
    expected.each { |name, arity| assert_equal arity, NativeCore.method(name).arity, name }
    assert_empty NativeCore.constants
    assert_empty NativeCore.instance_methods
  end

  def test_only_the_entry_point_is_exported
    so = File.join(EXT_DIR, "checkpoint_core.so")
    require_tools("nm")
    out, status = Open3.capture2("nm", "-D", "--defined-only", so)
    assert status.success?
    assert_equal ["Init_checkpoint_core"], out.lines.map { |l| l.split.last }.reject { |n| n.start_with?("_init", "_fini") }
  end

  def test_available_and_version
    assert_equal true, NativeCore.available?
    a = NativeCore.version
    b = NativeCore.version
    assert_equal "2026.6.34-native-inmemory-ucrt64", a
    refute_same a, b
    refute a.frozen?
    assert_equal Encoding::ASCII_8BIT, a.encoding
    a << "changed"
    assert_equal "2026.6.34-native-inmemory-ucrt64", NativeCore.version
  end

  def test_wrong_number_of_arguments
    assert_raises(ArgumentError) { NativeCore.create_delta("a", "b") }
    assert_raises(ArgumentError) { NativeCore.geometry_sha256 }
    assert_raises(ArgumentError) { NativeCore.version(1) }
  end

  ToStr = Struct.new(:s) do
    def to_str = s
  end

  def test_type_errors_name_the_first_bad_argument_and_touch_nothing
    model = write("base.model", ModelBuilder.sample("x" * 100))
    out = path("out")
    cases = [
      [:create_delta, [nil, model, out], "nil"],
      [:create_delta, [model, model, 7], "Integer"],
      [:create_delta, [model, :sym, 1.5], "Symbol"],
      [:apply_delta, [model, ToStr.new(model), out], "SurfaceTest::ToStr"],
      [:apply_delta, [true, nil, out], "true"],
      [:geometry_sha256, [ToStr.new(model)], "SurfaceTest::ToStr"],
      [:geometry_sha256, [[model]], "Array"],
    ]
    cases.each do |name, args, klass|
      error = assert_raises(TypeError, "#{name} #{args.inspect}") { NativeCore.public_send(name, *args) }
      assert_includes error.message, klass, "#{name} #{args.inspect}"
      assert_equal ["base.model"], Dir.children(@tmp), "#{name} touched a file"
    end
  end

  def test_zero_byte_raises_argument_error_in_every_position
    model = write("base.model", ModelBuilder.sample("x" * 100))
    out = path("out")
    [[:create_delta, ["#{model}\0", model, out]],
     [:create_delta, [model, "#{model}\0x", out]],
     [:create_delta, [model, model, "#{out}\0"]],
     [:apply_delta, [model, "#{model}\0", out]],
     [:geometry_sha256, ["\0#{model}"]]].each do |name, args|
      assert_raises(ArgumentError, "#{name} #{args.inspect}") { NativeCore.public_send(name, *args) }
      assert_equal ["base.model"], Dir.children(@tmp)
    end
  end

  def test_string_subclass_and_foreign_encodings_are_used_by_their_bytes
    sub = Class.new(String)
    model = ModelBuilder.sample("geometry")
    write("Modèle.model", model)
    expected = NativeCore.geometry_sha256(path("Modèle.model"))
    refute_nil expected
    assert_equal expected, NativeCore.geometry_sha256(sub.new(path("Modèle.model")))
    assert_equal expected, NativeCore.geometry_sha256(path("Modèle.model").b)
    assert_equal expected, NativeCore.geometry_sha256(path("Modèle.model").dup.force_encoding("Windows-1252"))
  end

  def test_utf16_path_is_cut_at_its_first_zero_byte
    write("a", ModelBuilder.sample("geometry"))
    Dir.chdir(@tmp) do
      wide = "abc".encode("UTF-16LE") # bytes "a\0b\0c\0"
      assert_equal NativeCore.geometry_sha256("a"), NativeCore.geometry_sha256(wide)
      refute_nil NativeCore.geometry_sha256(wide)
    end
  end

  def test_missing_files_fail_quietly
    missing = path("missing")
    model = write("base.model", ModelBuilder.sample("x"))
    assert_nil NativeCore.geometry_sha256(missing)
    assert_equal false, NativeCore.create_delta(missing, model, path("d"))
    assert_equal false, NativeCore.create_delta(model, missing, path("d"))
    assert_equal false, NativeCore.apply_delta(model, missing, path("o"))
    assert_equal false, NativeCore.apply_delta(missing, model, path("o"))
    assert_equal ["base.model"], Dir.children(@tmp)
  end
end
