# frozen_string_literal: true

# Debian packages the benchmark's tools need, installed with apt-get when a
# file that shows them is missing (the lists are refreshed once if the
# install fails on stale lists). Returns false, with the reason printed, when
# they cannot be installed (not root, no apt-get, no such package).
def apt_install_missing(packages)
  missing = packages.reject { |_, path| File.exist?(path) }.keys
  return true if missing.empty?

  unless Process.uid.zero? && system("sh", "-c", "command -v apt-get", out: File::NULL)
    warn "missing #{missing.join(" ")}: install them (apt-get install #{missing.join(" ")})"
    return false
  end
  puts "installing #{missing.join(" ")} with apt-get ..."
  env = { "DEBIAN_FRONTEND" => "noninteractive" }
  install = ["apt-get", "install", "-y", "--no-install-recommends", *missing]
  return true if system(env, *install, out: File::NULL, err: File::NULL)

  return true if system("apt-get", "update", out: File::NULL) && system(env, *install, out: File::NULL)

  warn "apt-get could not install #{missing.join(" ")}"
  false
end
